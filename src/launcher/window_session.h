// What window mode runs on, whatever toolkit draws the window: the log file and the log
// function, the start line, the update address, the backend over the engine, the worker pool,
// the model and its log subscription. The toolkit's own part (its executor, its main loop) is
// handed in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "launcher/command_line.h"
#include "launcher_core/model/installer_backend.h"
#include "launcher_core/model/launcher_view_model.h"
#include "launcher_core/settings/log_file.h"
#include "launcher_core/settings/update_address.h"
#include "launcher_core/tasks/executor.h"
#include "launcher_core/tasks/worker_pool.h"

namespace zm::app {

// Main thread (the UI thread-to-be) only. The log function it hands out may be called from any
// thread while the session lives.
class WindowSession {
 public:
  // What a work item of the executor threw, for the log; called on the UI thread.
  using ErrorHandler = std::function<void(std::exception_ptr)>;
  // Makes the toolkit's executor; the session owns it.
  using ExecutorFactory = std::function<std::unique_ptr<core::IExecutor>(ErrorHandler)>;

  // Opens launcher.log in the launcher folder and writes the start line ("launcher {version}
  // ({platform}) started", ", updated to {version}" after a self-update).
  WindowSession();
  // Tears down in the order the model needs (see TearDown).
  ~WindowSession();
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;

  // The launcher's and the engine's lines: standard error, then the log file. Any thread.
  const core::LogLine& Log() const { return log_; }

  // Chooses the update address, builds the workers, the executor, the backend and the model, and
  // subscribes the model's lines to the log file (and to standard error with ZM_LAUNCHER_LOG).
  // Throws what the address choice, the install root or the model's start throws; what was built
  // is torn down again then. Blocks to read launcher.json and installed.json.
  void Build(std::span<const std::string> args, const Options& options, const ExecutorFactory& make_executor);

  core::IExecutor& Executor() const { return *executor_; }
  core::LauncherViewModel& Model() { return *model_; }

  // The workers are joined first (an apply or a rollback finishes), then what they posted is
  // dropped with the executor, then the model and the backend go. Idempotent; call it while the
  // toolkit still exists, so that what the workers post meets a live queue.
  void TearDown();

 private:
  core::LogFile log_file_;
  core::LogLine log_;
  std::optional<core::WorkerPool> workers_;
  std::unique_ptr<core::IExecutor> executor_;
  std::unique_ptr<core::InstallerBackend> backend_;
  std::optional<core::LauncherViewModel> model_;
};

}  // namespace zm::app
