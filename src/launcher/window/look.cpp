#include "launcher/window/look.h"

#include <QColor>
#include <QGuiApplication>
#include <QQuickStyle>

#include "launcher/window/asset_images.h"

namespace zm::app::Look {

QStringList FontFamilies() {
  return {QStringLiteral("Verdana"), QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")};
}

QFont WindowFont() {
  QFont font;
  font.setFamilies(FontFamilies());
  font.setPixelSize(11);
  return font;
}

QPalette DarkPalette() {
  // The values of qml/Stone.qml; Fusion derives its light and dark shades from these.
  const QColor bg(0x2C, 0x2A, 0x26);
  const QColor face(0x37, 0x34, 0x2F);
  const QColor hi(0x6C, 0x66, 0x5C);
  const QColor lo(0x0F, 0x0E, 0x0C);
  const QColor ink(0xDC, 0xD8, 0xCF);
  const QColor dim(0xA1, 0x9B, 0x8F);
  const QColor gold(0xE8, 0xC8, 0x72);
  const QColor track(0x18, 0x17, 0x15);
  const QColor selection(0x6C, 0x5A, 0x20);

  QPalette palette;
  palette.setColor(QPalette::Window, bg);
  palette.setColor(QPalette::WindowText, ink);
  palette.setColor(QPalette::Base, track);
  palette.setColor(QPalette::AlternateBase, face);
  palette.setColor(QPalette::Text, ink);
  palette.setColor(QPalette::PlaceholderText, dim);
  palette.setColor(QPalette::Button, face);
  palette.setColor(QPalette::ButtonText, ink);
  palette.setColor(QPalette::BrightText, gold);
  palette.setColor(QPalette::Light, hi);
  palette.setColor(QPalette::Midlight, hi.darker(120));
  palette.setColor(QPalette::Mid, face.darker(130));
  palette.setColor(QPalette::Dark, lo);
  palette.setColor(QPalette::Shadow, lo);
  palette.setColor(QPalette::Highlight, selection);
  palette.setColor(QPalette::HighlightedText, ink);
  palette.setColor(QPalette::ToolTipBase, face);
  palette.setColor(QPalette::ToolTipText, ink);
  palette.setColor(QPalette::Link, gold);
  palette.setColor(QPalette::LinkVisited, gold.darker(120));
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, dim);
  return palette;
}

void Apply() {
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  QGuiApplication::setPalette(DarkPalette());
  QGuiApplication::setFont(WindowFont());
  QGuiApplication::setWindowIcon(WindowIcon());
}

}  // namespace zm::app::Look
