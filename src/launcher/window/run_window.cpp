// Window mode put together: the log file, the start line, the update address, the backend over
// the engine and the model, and the Qt main loop.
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
#include "launcher_core/installer_backend.h"
#include "launcher_core/launcher_view_model.h"
#include "launcher_core/log_file.h"
#include "launcher_core/worker_pool.h"
#include "updates/errors.h"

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
  core::LogFile log_file(LauncherFolder() / "launcher.log", core::LogFile::DefaultLimit);
  // The launcher's and the engine's lines, from any thread: standard error, then the file.
  const core::LogLine log = [&log_file](const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    log_file.Write(line);
  };

  std::string start = "launcher " + Version() + " (" + std::string(Platform) + ") started";
  if (UpdatedTo()) start += ", updated to " + *UpdatedTo();
  log(start);

  // What the toolkit keeps running until the loop ends, in the order it is torn down again:
  // the workers are joined first (an apply or a rollback finishes), then what they post is
  // dropped with the executor, then the model and the backend go.
  std::optional<core::LauncherViewModel> model;
  std::unique_ptr<core::InstallerBackend> backend;
  std::optional<QtExecutor> executor;
  std::optional<core::WorkerPool> workers;
  auto tear_down = [&] {
    workers.reset();
    executor.reset();
    model.reset();
    backend.reset();
  };

  try {
    const core::UpdateAddress address = ChooseUpdateAddress(options, log);

    WindowSettings settings = WindowSettingsOf(args, options, SelfUpdatable(), LauncherFolder(), UpdatedTo().has_value());

    workers.emplace();
    executor.emplace([log](std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log(std::string("internal error: ") + e.what());
      } catch (...) {
        log("internal error");
      }
    });
    backend = std::make_unique<core::InstallerBackend>(
        address.Source(), std::string(Platform), Version(), settings.InstallRoot, std::move(settings.LauncherPath),
        std::move(settings.RestartArgs), log, TrustedKeys(),
        [address](const ChannelFile& channel) { return address.Remember(channel); }, *workers);
    model.emplace(*backend, *executor, *workers, std::move(settings.Model));

    // Read once, here; the variable stays for the processes the launcher starts.
    const char* echo = std::getenv("ZM_LAUNCHER_LOG");
    const bool to_stderr = echo != nullptr && *echo != '\0';
    model->Log.Subscribe([&log_file, to_stderr](const std::string& line) {
      log_file.Write(line);
      if (to_stderr) {
        const std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      }
    });

    if (std::optional<std::string> reason = NoDisplay())
      throw InvalidOperationError("no display to open the window on (" + *reason + ")");
  } catch (const std::exception& error) {
    log(std::string("failed: ") + error.what());
    tear_down();
    return ExitCode::Failed;
  }

  int code = ExitCode::Failed;
  std::optional<App> application;
  try {
    application.emplace();
    // Everything the window and the model's roads do runs on this thread with this executor.
    const core::ExecutorScope scope(*executor);
    code = application->Run(*model);
  } catch (const std::exception& error) {
    log(std::string("failed: ") + error.what());
    code = ExitCode::Failed;
  }
  // While the Qt application still exists, so that what the workers post meets a live queue.
  tear_down();
  application.reset();
  return code;
}

}  // namespace zm::app
