// The launcher's one window: the declared tree of qml/Main.qml over the model, the 200 ms
// refresh timer, and what happens when the window opens and closes.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <memory>

#include "launcher/window/model_adapter.h"
#include "launcher/window/window_slot.h"

namespace zm::app {

// UI thread only. The model's executor must be the current executor of the UI thread (an
// ExecutorScope) whenever the window's handlers run, so that the roads they start resume on it.
// The engine and the adapter outlive the window.
class MainWindow final : public QObject {
  Q_OBJECT

 public:
  // The window's tree, from the Qt resources the build compiles from qml/.
  static constexpr const char* Source = "qrc:/ZelvoMarun/Main.qml";
  static constexpr int TickMilliseconds = 200;
  // How far each further window opens right of and below the one before.
  static constexpr int SlotOffset = 32;

  // Builds the tree with the adapter as its model, starts the refresh timer and watches for the
  // window's opening and closing. The window stays hidden until Show. Throws std::runtime_error
  // with QML's messages when the tree does not load.
  MainWindow(QQmlEngine& engine, ModelAdapter& adapter);
  ~MainWindow() override;

  QQuickWindow& Window() const { return *window_; }
  // Centres the window on its screen and shows it, a further window of the session offset from
  // the one before; the first exposure counts as its opening.
  void Show();
  bool Ticking() const { return timer_.isActive(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The first time the window is shown: the start-up check begins.
  void OnOpened();
  // The user closes the window, or the application shuts down: stop ticking, cancel the model.
  void OnClosing();

  ModelAdapter& adapter_;
  std::unique_ptr<QQuickWindow> window_;
  QTimer timer_;
  WindowSlot slot_;
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace zm::app
