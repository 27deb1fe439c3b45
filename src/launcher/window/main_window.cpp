#include "launcher/window/main_window.h"

#include <QEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QScreen>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "launcher/window/asset_images.h"
#include "launcher/window/folder_picker.h"
#include "launcher/window/look.h"

namespace zm::app {

MainWindow::MainWindow(QQmlEngine& engine, ModelAdapter& adapter) : adapter_(adapter) {
  if (engine.imageProvider(QStringLiteral("assets")) == nullptr)
    engine.addImageProvider(QStringLiteral("assets"), new AssetImages());
  if (!engine.rootContext()->contextProperty(QStringLiteral("stoneTable")).isValid()) Look::ExposeTable(engine);

  QQmlComponent component(&engine, QUrl(QString::fromLatin1(Source)));
  QObject* root = nullptr;
  if (component.isReady())
    root = component.createWithInitialProperties({{QStringLiteral("launcher"), QVariant::fromValue(&adapter)}});
  window_.reset(qobject_cast<QQuickWindow*>(root));
  if (!window_) {
    delete root;
    std::string message = "the window did not load";
    for (const QQmlError& error : component.errors()) message += "; " + error.toString().toStdString();
    throw std::runtime_error(message);
  }
  window_->installEventFilter(this);
  if (QObject* picker = window_->findChild<QObject*>(QStringLiteral("picker"))) new FolderPickerGuard(*window_, picker);

  // A timer event comes from the event loop between other events, never inside a handler.
  timer_.setInterval(TickMilliseconds);
  timer_.setTimerType(Qt::CoarseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { adapter_.Model().Tick(); });
  timer_.start();
}

MainWindow::~MainWindow() {
  if (window_) window_->removeEventFilter(this);
}

void MainWindow::Show() {
  if (QScreen* screen = window_->screen()) {
    const QRect area = screen->availableGeometry();
    const int shift = slot_.Index() * SlotOffset;
    // Offset, but never off the screen's free area.
    const int x = std::min(area.x() + (area.width() - window_->width()) / 2 + shift,
                           area.x() + std::max(0, area.width() - window_->width()));
    const int y = std::min(area.y() + (area.height() - window_->height()) / 2 + shift,
                           area.y() + std::max(0, area.height() - window_->height()));
    window_->setPosition(x, y);
  }
  window_->show();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.get()) {
    if (event->type() == QEvent::Expose && !opened_ && window_->isExposed()) OnOpened();
    if (event->type() == QEvent::Close) OnClosing();
  }
  return QObject::eventFilter(watched, event);
}

void MainWindow::OnOpened() {
  opened_ = true;
  if (!timer_.isActive()) timer_.start();
  // Qt Quick's folder dialog works on every platform this build runs on (its own picker where
  // the platform has none), so Browse stays.
  window_->setProperty("canPickFolders", true);
  // Not awaited: the roads handle their own errors and the window only shows what they set.
  (void)adapter_.Model().StartAsync();
}

void MainWindow::OnClosing() {
  if (closed_) return;
  closed_ = true;
  timer_.stop();
  adapter_.Model().Close();
}

}  // namespace zm::app
