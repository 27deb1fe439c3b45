// The launcher's embedded pictures (resources.h) for the window: as the QML image provider
// "assets" (image://assets/<file name>) and as the application's window icon.
#pragma once

#include <QIcon>
#include <QImage>
#include <QQuickImageProvider>

#include <string_view>

namespace zm::app {

// The embedded picture with this file name decoded, or a null image when there is none or it
// does not decode. Any thread.
QImage AssetImage(std::string_view name);

// The window icon: every size of zmicon.ico, with zmicon-256.png for the large ones. Needs a
// QGuiApplication; UI thread.
QIcon WindowIcon();

// Serves image://assets/<name>. The engine that it is added to owns it; Qt may call it on its
// loader threads, which AssetImage allows.
class AssetImages final : public QQuickImageProvider {
 public:
  AssetImages() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;
};

}  // namespace zm::app
