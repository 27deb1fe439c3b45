// The launcher model's backend over the update engine: one Installer for <install root>/client,
// the release source of the run, and what the engine knows nothing of (remembering an update
// address that a signed channel announces, the good-run mark of the client folder, the launcher
// self-update as one call with its progress adapter).
//
// Threads. Members are called on the model's thread, which has a current executor (see
// executor.h). The Task-returning members start their engine call on a thread of the worker
// pool and finish their task on the executor that was current at the call, so the caller
// resumes on its own thread; a token that is already stopped gives a cancelled task without
// calling the engine. Apply runs on its calling thread (the model calls it from a worker of its
// own). OpenFolder, RunningClients, StartClient, the good-run mark and the engine reads block
// the caller briefly on the file system.
//
// Shutdown. The window stops the model's work, destroys the worker pool (which runs what was
// posted to its end) and then the backend. Should the backend go first, its destructor stops the
// engine calls it started that take a token, lets a running apply or rollback (which take
// none) finish, and waits for every engine call running through it to return; calls still
// queued on the pool then end with CancelledError without reaching the engine. It joins no
// thread: the pool belongs to the window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "launcher_core/model/launcher_backend.h"
#include "launcher_core/tasks/task.h"
#include "launcher_core/tasks/worker_pool.h"
#include "updates/client/client_launcher.h"
#include "updates/documents/release_documents.h"
#include "updates/installer/installer.h"
#include "updates/network/release_source.h"
#include "updates/plan/install_progress.h"
#include "updates/platform/process.h"
#include "updates/security/signing.h"
#include "updates/self_update/self_update.h"

namespace zm::core {

class InstallerBackend final : public ILauncherBackend {
 public:
  // Saves the address a verified channel announces; the result, when there is one, is logged as
  // one line. Called on a worker thread; must not throw.
  using RememberCallback = std::function<std::optional<std::string>(const ChannelFile& channel)>;

  // The progress adapter of the self-update: takes the byte increments of the launcher download
  // (on the downloading thread, possibly several at once) and reports each at once, on that
  // thread, as an InstallProgress of the whole archive to the function it was built with.
  class Progress {
   public:
    // size: the archive's size; file: the name shown for it.
    Progress(InstallProgressCallback report, int64_t size, std::string file)
        : report_(std::move(report)), size_(size), file_(std::move(file)) {}
    void Report(int64_t bytes);
    // A callback over this adapter, which must outlive the callback's use.
    ByteProgress Callback() {
      return [this](int64_t bytes) { Report(bytes); };
    }

   private:
    InstallProgressCallback report_;
    int64_t size_;
    std::string file_;
    std::atomic<int64_t> total_{0};
  };

  // One started client and its launch watch. The watch runs on a thread of this object's own,
  // so that it holds neither the caller's thread nor a worker of the pool; destroying the object
  // stops a watch still running and waits for that thread.
  class ClientRun final : public IClientRun {
   public:
    explicit ClientRun(ChildProcess process);
    ~ClientRun() override;

    int32_t Pid() const override { return pid_; }
    // Finishes on the executor current at the call; the handle is released on the watch thread
    // before the result is handed over. A second call fails with InvalidOperationError.
    Task<LaunchWatch> WatchAsync(std::chrono::nanoseconds window, std::stop_token token) override;

   private:
    int32_t pid_;
    std::optional<ChildProcess> process_;
    std::jthread watcher_;
  };

  // source: the release source of this run, shared with the Installer. install_root: the install
  // folder; Client is <install_root>/client. launcher_path: the launcher's own executable, none
  // when it must not update itself in this run. restart_args: this run's command line without
  // the program name. log: the backend's and the engine's lines, from any thread; empty drops
  // them. keys: the trusted release keys, none for the built-in table. remember: may be empty.
  // workers: where the engine calls run; it must outlive every task this backend returns.
  InstallerBackend(std::shared_ptr<IReleaseSource> source, std::string platform, std::string version,
                   std::filesystem::path install_root, std::optional<std::filesystem::path> launcher_path,
                   std::vector<std::string> restart_args, LogCallback log, std::optional<ReleaseKeys> keys,
                   RememberCallback remember, WorkerPool& workers);
  // See the top of this file. Owner thread.
  ~InstallerBackend() override;
  InstallerBackend(const InstallerBackend&) = delete;
  InstallerBackend& operator=(const InstallerBackend&) = delete;

  // client/.zm/good-run
  static std::filesystem::path GoodRunPath(const std::filesystem::path& client);

  // The engine this backend drives, for the launcher's own reads (its counters).
  const Installer& Engine() const { return installer_; }

  // ---- Properties ----
  std::filesystem::path Client() const override { return install_root_ / "client"; }
  IReleaseSource& Source() const override { return installer_.Source(); }
  std::string Platform() const override { return platform_; }
  std::string Version() const override { return version_; }
  std::filesystem::path InstallRoot() const override { return install_root_; }
  void SetInstallRoot(const std::filesystem::path& folder) override { install_root_ = folder; }
  std::optional<std::filesystem::path> LauncherPath() const override { return launcher_path_; }
  std::vector<std::string> RestartArgs() const override { return restart_args_; }

  // ---- Operations ----
  std::unique_ptr<IFolderLock> OpenFolder() override;
  Task<UpdatePlan> CheckAsync(std::stop_token token) override;
  Task<std::optional<std::string>> ReadNotesAsync(const ChannelFile& channel, std::stop_token token) override;
  Task<void> SelfUpdateAsync(const LauncherUpdate& update, InstallProgressCallback progress,
                             std::stop_token token) override;
  int32_t RunningClients() override;
  Task<void> DownloadAsync(std::shared_ptr<const UpdatePlan> plan, InstallProgressCallback progress,
                           std::stop_token token) override;
  InstallReport Apply(const UpdatePlan& plan) override;
  Task<std::string> RollbackAsync(const std::filesystem::path& client) override;
  Task<std::vector<std::string>> RepairAsync(InstallProgressCallback progress, std::stop_token token) override;
  std::unique_ptr<IClientRun> StartClient() override;
  std::optional<std::string> LastGoodRun(const std::filesystem::path& client) override;
  void MarkGoodRun(const std::filesystem::path& client, const std::string& version) override;
  std::optional<InstalledState> ReadInstalled(const std::filesystem::path& client) override;
  std::optional<std::string> RollbackTarget(const std::filesystem::path& client) override;
  std::optional<LauncherUpdate> PickLauncherUpdate(const ChannelFile& channel) override;
  void StartInstead(const LauncherUpdate& update) override;

 private:
  // Marks one engine call as running for the destructor; refuses to start one (CancelledError)
  // once the destructor has begun.
  class Running {
   public:
    explicit Running(InstallerBackend& backend);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    InstallerBackend& backend_;
  };

  // Runs fn(token) on a worker under a token that stops with `token` or with the destructor.
  template <class F>
  auto OnWorker(F fn, std::stop_token token);

  void Log(const std::string& line) const {
    if (log_) log_(line);
  }
  std::filesystem::path LauncherFolder() const;

  std::string platform_;
  std::string version_;
  std::filesystem::path install_root_;
  std::optional<std::filesystem::path> launcher_path_;
  std::vector<std::string> restart_args_;
  LogCallback log_;
  RememberCallback remember_;
  WorkerPool& workers_;
  Installer installer_;

  std::stop_source closing_;
  std::mutex running_mutex_;
  std::condition_variable running_changed_;
  int running_ = 0;
};

}  // namespace zm::core
