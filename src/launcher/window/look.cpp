/*
 * Turns the Stone table into Qt's terms: colours become QColors, and the font list and sizes
 * become a QFont. Apply hands these to the application as style, palette, font and window icon.
 * ExposeTable gives the same colours and lengths to QML as one property map. DarkPalette,
 * WindowFont and FontFamilies build their result anew on each call.
 */
#include "launcher/window/look.h"

#include <QColor>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlPropertyMap>
#include <QQuickStyle>

#include <string_view>

#include "launcher/stone_table.h"
#include "launcher/window/asset_images.h"

namespace zm::app::Look {

namespace {

// QColor::fromRgba reads the value as 0xAARRGGBB, so the table colour's alpha byte is kept.
QColor Colour(stone::Argb argb) { return QColor::fromRgba(argb); }

}  // namespace

QStringList FontFamilies() {
  QStringList families;
  for (std::string_view family : stone::FontFamilies)
    families.push_back(QString::fromLatin1(family.data(), static_cast<qsizetype>(family.size())));
  return families;
}

QFont WindowFont() {
  QFont font;
  font.setFamilies(FontFamilies());
  // A pixel size, not a point size, so the font takes the table's size unchanged.
  font.setPixelSize(stone::FontSize);
  return font;
}

void ExposeTable(QQmlEngine& engine) {
  // The map is parented to the engine, which deletes it with itself. QML reads each entry by its
  // key, e.g. stoneTable.fontSize or a palette colour's name.
  auto* table = new QQmlPropertyMap(&engine);
  for (const stone::NamedColour& colour : stone::Palette)
    table->insert(QString::fromLatin1(colour.Name.data(), static_cast<qsizetype>(colour.Name.size())),
                  Colour(colour.Value));
  table->insert(QStringLiteral("fontSize"), stone::FontSize);
  table->insert(QStringLiteral("statusFontSize"), stone::StatusFontSize);
  table->insert(QStringLiteral("buttonPaddingX"), stone::ButtonPadding.X);
  table->insert(QStringLiteral("buttonPaddingY"), stone::ButtonPadding.Y);
  table->insert(QStringLiteral("playPaddingX"), stone::PlayPadding.X);
  table->insert(QStringLiteral("playPaddingY"), stone::PlayPadding.Y);
  table->insert(QStringLiteral("playMinWidth"), stone::PlayMinWidth);
  table->insert(QStringLiteral("alertPaddingX"), stone::AlertPadding.X);
  table->insert(QStringLiteral("alertPaddingY"), stone::AlertPadding.Y);
  table->insert(QStringLiteral("fieldPaddingX"), stone::FieldPadding.X);
  table->insert(QStringLiteral("fieldPaddingY"), stone::FieldPadding.Y);
  table->insert(QStringLiteral("disabledOpacity"), stone::DisabledOpacity);
  // A context property of the root context is seen by every component the engine creates from then
  // on.
  engine.rootContext()->setContextProperty(QStringLiteral("stoneTable"), table);
}

QPalette DarkPalette() {
  // Fusion derives its light and dark shades from these.
  const QColor bg = Colour(stone::Bg);
  // Each of these copies the table's alpha as it stands; only the selection colour below has its
  // alpha forced.
  const QColor face = Colour(stone::Face);
  const QColor hi = Colour(stone::Hi);
  const QColor lo = Colour(stone::Lo);
  const QColor ink = Colour(stone::Ink);
  const QColor dim = Colour(stone::Dim);
  const QColor gold = Colour(stone::Gold);
  const QColor track = Colour(stone::Track);
  // Opaque here: Fusion draws its own selections over the text.
  const QColor selection = Colour(stone::Selection | 0xFF000000u);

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
  // darker(120) divides the brightness by 1.2, so a value of 240 becomes 200; Mid likewise divides
  // face's brightness by 1.3.
  palette.setColor(QPalette::Midlight, hi.darker(120));
  palette.setColor(QPalette::Mid, face.darker(130));
  palette.setColor(QPalette::Dark, lo);
  palette.setColor(QPalette::Shadow, lo);
  // The OR with 0xFF000000 sets the selection's alpha byte to 255, whatever the table gives.
  palette.setColor(QPalette::Highlight, selection);
  palette.setColor(QPalette::HighlightedText, ink);
  palette.setColor(QPalette::ToolTipBase, face);
  palette.setColor(QPalette::ToolTipText, ink);
  palette.setColor(QPalette::Link, gold);
  palette.setColor(QPalette::LinkVisited, gold.darker(120));
  // The colours set above went into every colour group. This loop overrides only the Disabled
  // group, so disabled window, field and button text is drawn dim.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, dim);
  return palette;
}

void Apply() {
  // The Qt Quick Controls style is fixed once the first control loads, which is why Apply must
  // precede any QML load.
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  QGuiApplication::setPalette(DarkPalette());
  QGuiApplication::setFont(WindowFont());
  QGuiApplication::setWindowIcon(WindowIcon());
}

}  // namespace zm::app::Look
