/*
 * Builds and tears down what window mode runs on. The constructor opens the log file and writes
 * the start line through log_, which sends each line to standard error and then to the file. Build
 * then makes the update address, the workers, the executor from the handed-in factory, the backend
 * and the model, in that order. TearDown releases them with the workers first, so that running
 * work has ended before the executor it posts to and the model and backend are destroyed.
 */
#include "launcher/window_session.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "launcher/program.h"

namespace zm::app {

WindowSession::WindowSession()
    : log_file_(Program::LauncherFolder() / "launcher.log", core::LogFile::DefaultLimit),
      log_([this](const std::string& line) {
        // Only the standard-error copy gets a newline appended; the log file's Write is handed the
        // line as it came.
        const std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        log_file_.Write(line);
      }) {
  std::string start = "launcher " + Program::Version() + " (" + std::string(Program::Platform) + ") started";
  if (Program::UpdatedTo()) start += ", updated to " + *Program::UpdatedTo();
  log_(start);
}

WindowSession::~WindowSession() { TearDown(); }

void WindowSession::Build(std::span<const std::string> args, const Options& options,
                          const ExecutorFactory& make_executor) {
  try {
    const core::UpdateAddress address = Program::ChooseUpdateAddress(options, log_);
    Program::WindowSettings settings = Program::WindowSettingsOf(
        args, options, Program::SelfUpdatable(), Program::LauncherFolder(), Program::UpdatedTo().has_value());

    workers_.emplace();
    // The handler captures a copy of log_, not this. It rethrows the stored error to reach its
    // message; anything that is not a std::exception is logged as a bare "internal error".
    executor_ = make_executor([log = log_](std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log(std::string("internal error: ") + e.what());
      } catch (...) {
        log("internal error");
      }
    });
    backend_ = std::make_unique<core::InstallerBackend>(
        address.Source(), std::string(Program::Platform), Program::Version(), settings.InstallRoot,
        std::move(settings.LauncherPath), std::move(settings.RestartArgs), log_, Program::TrustedKeys(),
        [address](const ChannelFile& channel) { return address.Remember(channel); }, *workers_);
    model_.emplace(*backend_, *executor_, *workers_, std::move(settings.Model));

    // Read once, here; the variable stays for the processes the launcher starts.
    const char* echo = std::getenv("ZM_LAUNCHER_LOG");
    // Set and non-empty counts as on, so an empty ZM_LAUNCHER_LOG keeps the model's lines out of
    // standard error. The session's own log_ lines always go to both.
    const bool to_stderr = echo != nullptr && *echo != '\0';
    model_->Log.Subscribe([this, to_stderr](const std::string& line) {
      log_file_.Write(line);
      if (to_stderr) {
        const std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      }
    });
  } catch (...) {
    // Releases whatever was built before the throw, so a half-built session leaves no workers
    // running, then rethrows to the caller.
    TearDown();
    throw;
  }
}

void WindowSession::TearDown() {
  workers_.reset();
  executor_.reset();
  model_.reset();
  backend_.reset();
}

}  // namespace zm::app
