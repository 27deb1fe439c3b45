// The application object of window mode: the Qt application with the launcher's look, the QML
// engine, and the main window over the launcher model for the life of the main loop.
#pragma once

#include <QGuiApplication>
#include <QQmlEngine>

#include <memory>

#include "launcher_core/model/launcher_view_model.h"

namespace zm::app {

// Main thread only, one per process. The model's executor must be current on this thread (an
// ExecutorScope) while Run runs.
class App {
 public:
  // Creates the QGuiApplication with an empty argument list (Qt picks the windowing system:
  // xcb, wayland) with Qt's own messages from warnings up, and applies the look. Qt ends the
  // process when no windowing system can be reached; see Program::RunWindow.
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds the main window over `model`, shows it and runs the main loop until the window has
  // closed: by the user, by SIGTERM or SIGINT, or by the model's exit request (posted to the UI
  // thread, which closes the window and ends the loop with 0). Returns the loop's exit code.
  // Throws std::runtime_error when the window's tree does not load.
  int Run(core::LauncherViewModel& model) { return RunLoop(model); }

  // The same with a QGuiApplication made elsewhere (the tests' own, with the look applied).
  static int RunLoop(core::LauncherViewModel& model);

 private:
  std::unique_ptr<QGuiApplication> application_;
};

}  // namespace zm::app
