// What the launcher model asks of the update engine, in one interface, so that the model never
// drives the engine itself and its tests can stand a scripted backend in its place.
//
// Threads. Every member is called on the model's thread (the UI thread in the window). The
// members that return a Task start their work and return at once; whether the work runs on a
// worker thread or on the calling one is the implementation's business, but the task must
// finish on the caller's executor (the current one at the call), so that the model resumes on
// its own thread. Members that return a plain value block the caller for a short file-system
// job (a lock file, a few small documents, a process list).
//
// Cancellation. A task that takes a std::stop_token ends with CancelledError when the token
// stops; a token that is already stopped gives a cancelled task without touching the engine.
//
// Errors pass through unchanged (the kinds of updates/common/errors.h plus UpdateRefusedException);
// the model tells them apart.
//
// Lifetime. Arguments need not outlive the call that takes them, except a progress callback,
// which is called until the task ends and whose target the caller keeps alive that long. The
// backend outlives every task it has returned (the window destroys it after the workers have
// been joined).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "launcher_core/tasks/task.h"
#include "updates/client/client_launcher.h"
#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"
#include "updates/network/release_source.h"
#include "updates/plan/install_progress.h"
#include "updates/plan/update_plan.h"
#include "updates/self_update/self_update.h"

namespace zm::core {

// The folder lock of one client folder, held by whoever owns this object; destroying it
// releases the lock. Destroy it on the thread that took it.
class IFolderLock {
 public:
  virtual ~IFolderLock() = default;
};

// One started client process.
class IClientRun {
 public:
  virtual ~IClientRun() = default;

  // The process id of the started client.
  virtual int32_t Pid() const = 0;

  // Ends when the client ends or `window` has passed, whichever is first (the client is left
  // running at the end of the window), with CancelledError when `token` stops. Waits without
  // holding the caller's thread. The process handle is released when the watch ends, however it
  // ends; call it once. The run object must outlive the returned task's completion.
  virtual Task<LaunchWatch> WatchAsync(std::chrono::nanoseconds window, std::stop_token token) = 0;
};

class ILauncherBackend {
 public:
  virtual ~ILauncherBackend() = default;

  // ---- Properties ----

  // <InstallRoot>/client, computed on every call so that a new InstallRoot counts at once.
  virtual std::filesystem::path Client() const = 0;
  // The release source of this run; the model shows its Describe() text while checking.
  virtual IReleaseSource& Source() const = 0;
  // The platform name ("linux-x64").
  virtual std::string Platform() const = 0;
  // The running launcher's version "x.y.z".
  virtual std::string Version() const = 0;
  // The install folder. The model sets it only while none of its operations runs.
  virtual std::filesystem::path InstallRoot() const = 0;
  virtual void SetInstallRoot(const std::filesystem::path& folder) = 0;
  // The launcher's own executable; absent when the launcher must not update itself in this run.
  virtual std::optional<std::filesystem::path> LauncherPath() const = 0;
  // The arguments handed to the new launcher after a self-update.
  virtual std::vector<std::string> RestartArgs() const = 0;

  // ---- Operations ----

  // Refuses a git checkout (UpdateRefusedException), creates Client and its parents, takes the
  // folder lock (UpdateRefusedException when another launcher holds it) and finishes a journal
  // that a crash left behind. When the recovery fails the lock is released before the error
  // goes out. Blocks.
  virtual std::unique_ptr<IFolderLock> OpenFolder() = 0;

  // Checks the update server and plans the update of Client; an address that the verified
  // channel announces is remembered (one log line when it changes anything).
  virtual Task<UpdatePlan> CheckAsync(std::stop_token token) = 0;

  // The release notes of `channel`, or none when it has none.
  virtual Task<std::optional<std::string>> ReadNotesAsync(const ChannelFile& channel, std::stop_token token) = 0;

  // Downloads, unpacks and puts in place the launcher build `update`; the restart is not part of
  // it (StartInstead). Byte progress goes to `progress` as Downloading reports, on the
  // downloading thread.
  virtual Task<void> SelfUpdateAsync(const LauncherUpdate& update, InstallProgressCallback progress,
                                     std::stop_token token) = 0;

  // The number of processes that run from Client. Blocks for a process list; IoError when the
  // processes cannot be listed.
  virtual int32_t RunningClients() = 0;

  // Stages the files of `plan` for Client, reporting to `progress` on the downloading threads.
  virtual Task<void> DownloadAsync(std::shared_ptr<const UpdatePlan> plan, InstallProgressCallback progress,
                                   std::stop_token token) = 0;

  // Installs the staged release of `plan` in Client, then deletes the good-run mark. Blocks for
  // the whole apply and takes no cancellation; callable from any thread (the model runs it on a
  // worker of its own so that the UI thread stays free).
  virtual InstallReport Apply(const UpdatePlan& plan) = 0;

  // Restores the release before the one installed in `client` from its backup and returns the
  // version now installed there. Takes no cancellation: once started it runs to its end.
  virtual Task<std::string> RollbackAsync(const std::filesystem::path& client) = 0;

  // Checks every installed file of Client and fetches the damaged ones; the repaired paths, the
  // files fetched again (sorted) followed by the links made anew.
  virtual Task<std::vector<std::string>> RepairAsync(InstallProgressCallback progress, std::stop_token token) = 0;

  // Starts the client from Client with a fresh launch token. Blocks for the start.
  virtual std::unique_ptr<IClientRun> StartClient() = 0;

  // The good-run mark of `client`: the version of the last release that got through a launch
  // watch without a crash, trimmed; none when there is no mark or it cannot be read (IoError).
  virtual std::optional<std::string> LastGoodRun(const std::filesystem::path& client) = 0;
  // Writes `version` as the good-run mark of `client`; a failure to write it is logged and goes
  // no further.
  virtual void MarkGoodRun(const std::filesystem::path& client, const std::string& version) = 0;

  // The engine's reads and the hand-over that the model needs besides the work above. They take
  // the client folder so that Play keeps the folder it started with while the user changes the
  // install folder during a launch watch.

  // The installed state of `client` (none when nothing is installed there). Throws the
  // engine's errors for an installed.json that cannot be read.
  virtual std::optional<InstalledState> ReadInstalled(const std::filesystem::path& client) = 0;
  // The version a rollback of `client` would go back to, when its backup exists.
  virtual std::optional<std::string> RollbackTarget(const std::filesystem::path& client) = 0;
  // The launcher build that `channel` offers this platform and that is newer than Version().
  virtual std::optional<LauncherUpdate> PickLauncherUpdate(const ChannelFile& channel) = 0;
  // Replaces this process with the new launcher `update` put in place (LauncherPath with
  // RestartArgs, told through ZM_LAUNCHER_UPDATED that it was just updated). Returns only when
  // that fell back to starting a new process, which leaves this one to exit.
  virtual void StartInstead(const LauncherUpdate& update) = 0;
};

}  // namespace zm::core
