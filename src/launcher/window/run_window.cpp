// Window mode put together: the log file, the start line, the update address, the backend over
// the engine and the model, and the Qt main loop.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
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

// Without a windowing system Qt ends the process with an abort; saying so in a line ends it in
// order instead. QT_QPA_PLATFORM names the platform itself (offscreen, vnc...).
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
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

    std::optional<fs::path> launcher_path = SelfUpdatable();
    if (UpdatedTo() || options.contains("no-self-update")) launcher_path.reset();
    std::vector<std::string> restart_args;
    if (!options.empty()) restart_args.assign(args.begin(), args.end());

    core::LauncherOptions model_options;
    model_options.WatchTime = std::chrono::seconds(Headless::WatchSeconds(options));
    model_options.LauncherFolder = LauncherFolder();
    model_options.DefaultInstallFolder = LauncherFolder();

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
        address.Source(), std::string(Platform), Version(), InstallRoot(options), std::move(launcher_path),
        std::move(restart_args), log, TrustedKeys(),
        [address](const ChannelFile& channel) { return address.Remember(channel); }, *workers);
    model.emplace(*backend, *executor, *workers, std::move(model_options));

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

    if (!HasDisplay()) throw InvalidOperationError("no display to open the window on (DISPLAY is not set)");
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
