// Window mode with Qt: the session (log, backend, model) over the Qt executor, and the Qt main
// loop.
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/program.h"
#include "launcher/window/app.h"
#include "launcher/window/qt_executor.h"
#include "launcher/window_session.h"
#include "updates/common/errors.h"

namespace fs = std::filesystem;

namespace zm::app {
namespace {

// Whether an X server answers at `display`, asked the way Qt's xcb platform asks. libxcb is
// loaded at run time: Qt's own xcb platform needs it, so it is there wherever that platform is.
// None when libxcb cannot be loaded: the launcher cannot tell, and Qt gets to try.
std::optional<bool> XServerAnswers(const char* display) {
  void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (xcb == nullptr) return std::nullopt;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
  auto has_error = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
  std::optional<bool> answers;
  if (connect != nullptr && has_error != nullptr && disconnect != nullptr) {
    int screen = 0;
    // Never null: a failed connection is an object in an error state, and is freed alike.
    void* connection = connect(display, &screen);
    answers = has_error(connection) == 0;
    disconnect(connection);
  }
  ::dlclose(xcb);
  return answers;
}

const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Why there is no display to open the window on, or none when there is one. Qt ends the process
// with an abort when its platform finds no windowing system; a line and exit code 1 end it in
// order instead. A QT_QPA_PLATFORM other than xcb (offscreen, wayland...), or WAYLAND_DISPLAY
// without a QT_QPA_PLATFORM, names another windowing system: that is left to Qt.
std::optional<std::string> NoDisplay() {
  const char* platform = Variable("QT_QPA_PLATFORM");
  if (platform != nullptr && std::string_view(platform) != "xcb") return std::nullopt;
  if (platform == nullptr && Variable("WAYLAND_DISPLAY") != nullptr) return std::nullopt;
  const char* display = Variable("DISPLAY");
  if (display == nullptr) return "DISPLAY is not set";
  if (XServerAnswers(display) == false) return "DISPLAY " + std::string(display) + " cannot be reached";
  return std::nullopt;
}

}  // namespace

int Program::RunWindow(std::span<const std::string> args, const Options& options) {
  WindowSession session;
  try {
    session.Build(args, options, [](WindowSession::ErrorHandler on_error) -> std::unique_ptr<core::IExecutor> {
      return std::make_unique<QtExecutor>(std::move(on_error));
    });
    if (std::optional<std::string> reason = NoDisplay())
      throw InvalidOperationError("no display to open the window on (" + *reason + ")");
  } catch (const std::exception& error) {
    session.Log()(std::string("failed: ") + error.what());
    session.TearDown();
    return ExitCode::Failed;
  }

  int code = ExitCode::Failed;
  std::optional<App> application;
  try {
    application.emplace();
    // Everything the window and the model's roads do runs on this thread with this executor.
    const core::ExecutorScope scope(session.Executor());
    code = application->Run(session.Model());
  } catch (const std::exception& error) {
    session.Log()(std::string("failed: ") + error.what());
    code = ExitCode::Failed;
  }
  // While the Qt application still exists, so that what the workers post meets a live queue.
  session.TearDown();
  application.reset();
  return code;
}

}  // namespace zm::app
