/*
 * Gives the window the embedded pictures as QImages and as a QIcon. Bytes wraps a resource's
 * memory without copying it, and AssetImage decodes those bytes. Both the QML image provider and
 * the window icon go through AssetImage.
 */
#include "launcher/window/asset_images.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPixmap>

#include <optional>

#include "launcher/resources.h"

namespace zm::app {
namespace {

// The resource's bytes without a copy; they live as long as the process.
std::optional<QByteArray> Bytes(std::string_view name) {
  std::optional<ByteView> data = Resources::Find(name);
  if (!data) return std::nullopt;
  return QByteArray::fromRawData(reinterpret_cast<const char*>(data->data()), static_cast<qsizetype>(data->size()));
}

}  // namespace

QImage AssetImage(std::string_view name) {
  std::optional<QByteArray> bytes = Bytes(name);
  if (!bytes) return {};
  QImage image;
  image.loadFromData(*bytes);
  return image;
}

QIcon WindowIcon() {
  QIcon icon;
  if (std::optional<QByteArray> ico = Bytes("zmicon.ico")) {
    QBuffer buffer(&*ico);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    // Each frame of the .ico becomes one pixmap, so the icon holds every size the file has. A
    // frame the reader cannot jump to ends the loop, and a frame that decodes to a null image is
    // skipped.
    for (int i = 0; i < reader.imageCount(); ++i) {
      if (!reader.jumpToImage(i)) break;
      if (QImage frame = reader.read(); !frame.isNull()) icon.addPixmap(QPixmap::fromImage(frame));
    }
  }
  if (QImage large = AssetImage("zmicon-256.png"); !large.isNull()) icon.addPixmap(QPixmap::fromImage(large));
  return icon;
}

QImage AssetImages::requestImage(const QString& id, QSize* size, const QSize& requested) {
  QImage image = AssetImage(id.toStdString());
  // KeepAspectRatioByExpanding covers the whole requested box. A 100×50 image asked for at 40×40
  // becomes 80×40, and `size` reports those 80×40.
  if (!image.isNull() && requested.isValid() && requested != image.size())
    image = image.scaled(requested, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  if (size != nullptr) *size = image.size();
  return image;
}

}  // namespace zm::app
