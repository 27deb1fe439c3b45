/*
 * Carries out the installer backend's operations for the launcher model. The long calls (check,
 * notes, self-update, download, rollback, repair) run on the worker pool through OnWorker.
 * OnWorker links the caller's token with the backend's closing stop and finishes the returned task
 * on the calling thread's executor. Each run holds a Running guard counted under running_mutex_,
 * so the destructor can request the stop and wait until the count is zero. ClientRun watches a
 * started client on its own thread and posts its outcome back the same way. The good-run mark is a
 * small file in the client's state folder: Apply removes it and MarkGoodRun writes it.
 */
#include "launcher_core/model/installer_backend.h"


#include <exception>
#include <string_view>
#include <utility>

#include "launcher_core/tasks/executor.h"
#include "updates/client/running_clients.h"
#include "updates/common/bytes.h"
#include "updates/common/errors.h"
#include "updates/common/threads.h"
#include "updates/disk/atomic_file.h"
#include "updates/disk/files.h"
#include "updates/disk/streams.h"
#include "updates/installer/folder_lock.h"

namespace zm::core {

namespace fs = std::filesystem;

namespace {

// The executor a returned task finishes on.
IExecutor& CallerExecutor() {
  // Taken when the call is made, so a task started on the UI thread finishes there. A thread
  // without an executor has nowhere to finish and is refused.
  IExecutor* executor = CurrentExecutor();
  if (executor == nullptr) throw InvalidOperationError("the backend was called on a thread without an executor");
  return *executor;
}

// A stop source that stops when either of two tokens does. Kept alive by the work that uses
// its token; the callbacks may outlive the owners of the parent sources.
class LinkedStop {
 public:
  // source_ is declared before a_ and b_, so it exists when they copy it into Forward; the copies
  // share its stop state. If either token is already stopped, its callback runs right here in the
  // constructor.
  LinkedStop(const std::stop_token& a, const std::stop_token& b) : a_(a, Forward{source_}), b_(b, Forward{source_}) {}
  std::stop_token Token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> a_;
  std::stop_callback<Forward> b_;
};

// The mark is one short line, so it is written straight into its file: a torn write can only
// cost a rollback offer, never an installed file.
void WriteMark(const fs::path& path, const std::string& version) {
  FileOutputStream out(path);
  out.Write(AsBytes(version));
  out.Close();
}

// Example: "  1.4.0\r\n" gives "1.4.0". Text of only whitespace gives an empty string.
std::string Trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// The last segment of a server path ("launcher/1.5.0/linux-x64.tar.zst" -> "linux-x64.tar.zst").
std::string LastSegment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

class HeldFolderLock final : public IFolderLock {
 public:
  explicit HeldFolderLock(FolderLock lock) : lock_(std::move(lock)) {}

 private:
  FolderLock lock_;
};

}  // namespace

// ---- Progress ----

void InstallerBackend::Progress::Report(int64_t bytes) {
  // fetch_add returns the total from before this call, so adding bytes gives the new running
  // total: reports of 300 and then 200 give Done 300 and then 500. Total and FileTotal are both
  // size_, because the self-update is one file.
  const int64_t done = total_.fetch_add(bytes) + bytes;
  InstallProgress progress;
  progress.Phase = InstallPhase::Downloading;
  progress.Done = done;
  progress.Total = size_;
  progress.File = file_;
  progress.FileDone = total_.load();
  progress.FileTotal = size_;
  report_(progress);
}

// ---- ClientRun ----

InstallerBackend::ClientRun::ClientRun(ChildProcess process) : pid_(process.Pid()), process_(std::move(process)) {}

// The jthread's own stop ends a watch still running; then it is joined.
InstallerBackend::ClientRun::~ClientRun() = default;

// The process moves out of process_ into the watching thread, so a second call finds process_
// empty and throws.
Task<LaunchWatch> InstallerBackend::ClientRun::WatchAsync(std::chrono::nanoseconds window, std::stop_token token) {
  if (!process_) throw InvalidOperationError("the client is already watched");
  IExecutor& executor = CallerExecutor();
  Completion<LaunchWatch> done;
  Task<LaunchWatch> task = done.GetTask();
  ChildProcess process = std::move(*process_);
  process_.reset();
  // A token that is already stopped fails the task at once, and no thread is started.
  if (token.stop_requested()) {
    done.TrySetException(std::make_exception_ptr(CancelledError()));
    return task;
  }
  // The thread holds a copy of done and a reference to the caller's executor, which must still be
  // alive when the thread posts its outcome.
  watcher_ = Threads::Start<std::jthread>(
      "watching the client that was started",
      [process = std::move(process), window, token, &executor, done](std::stop_token own) mutable {
        std::optional<LaunchWatch> result;
        std::exception_ptr error;
        try {
          // The watch ends on either the caller's token or the jthread's own stop, which the
          // ClientRun destructor requests.
          LinkedStop stop(token, own);
          result = ClientLauncher::WatchAsync(process, window, stop.Token());
        } catch (...) {
          error = std::current_exception();
        }
        // Released here, however the watch ended; a client still running is left to run.
        { ChildProcess released = std::move(process); }
        // The outcome is set on the executor, not on this thread, so whatever waits on the task
        // resumes where WatchAsync was called.
        executor.Post([done, result = std::move(result), error]() mutable {
          if (error) {
            done.TrySetException(error);
          } else {
            done.TrySet(std::move(*result));
          }
        });
      });
  return task;
}

// ---- InstallerBackend ----

InstallerBackend::InstallerBackend(std::shared_ptr<IReleaseSource> source, std::string platform, std::string version,
                                   fs::path install_root, std::optional<fs::path> launcher_path,
                                   std::vector<std::string> restart_args, LogCallback log,
                                   std::optional<ReleaseKeys> keys, RememberCallback remember, WorkerPool& workers)
    : platform_(std::move(platform)),
      version_(std::move(version)),
      install_root_(std::move(install_root)),
      launcher_path_(std::move(launcher_path)),
      restart_args_(std::move(restart_args)),
      log_(std::move(log)),
      remember_(std::move(remember)),
      workers_(workers),
      installer_(std::move(source), platform_, std::move(keys), log_, 8) {}

InstallerBackend::~InstallerBackend() {
  // The stop comes first: new Running guards then throw CancelledError, and running work sees its
  // linked token stop. The wait then lasts until the guards already counted are gone.
  closing_.request_stop();
  std::unique_lock lock(running_mutex_);
  running_changed_.wait(lock, [this] { return running_ == 0; });
}

InstallerBackend::Running::Running(InstallerBackend& backend) : backend_(backend) {
  std::lock_guard lock(backend_.running_mutex_);
  // The check is made under the lock the destructor waits with, so no guard can be counted after
  // that wait has seen zero.
  if (backend_.closing_.stop_requested()) throw CancelledError();
  ++backend_.running_;
}

InstallerBackend::Running::~Running() {
  std::lock_guard lock(backend_.running_mutex_);
  --backend_.running_;
  backend_.running_changed_.notify_all();
}

template <class F>
auto InstallerBackend::OnWorker(F fn, std::stop_token token) {
  // Resolved before anything is queued, so a call from a thread without an executor throws here
  // rather than on a worker.
  IExecutor& executor = CallerExecutor();
  // Shared, because the worker's lambda keeps it alive for as long as the work runs, past this
  // call.
  auto stop = std::make_shared<LinkedStop>(token, closing_.get_token());
  std::stop_token linked = stop->Token();
  return RunOnWorker(
      executor, workers_,
      [this, fn = std::move(fn), stop = std::move(stop)](std::stop_token work_token) mutable {
        // The guard is taken on the worker, so work that starts after closing has begun throws
        // CancelledError instead of running.
        Running running(*this);
        return fn(work_token);
      },
      linked);
}

fs::path InstallerBackend::GoodRunPath(const fs::path& client) { return Installer::StatePath(client) / "good-run"; }

fs::path InstallerBackend::LauncherFolder() const {
  // Without a launcher path, the folder is that of the running process's own executable.
  if (launcher_path_) return launcher_path_->parent_path();
  return fs::path(Processes::ExecutableOf(static_cast<int32_t>(getpid()))).parent_path();
}

// Order: refuse a git checkout, create the folder, take the lock, then recover under the lock. The
// returned object keeps the lock held until it is destroyed.
std::unique_ptr<IFolderLock> InstallerBackend::OpenFolder() {
  const fs::path client = Client();
  Installer::RefuseGitCheckout(client);
  Files::CreateFolders(client, Files::Links::Followed);
  FolderLock lock = FolderLock::Take(client);
  // A failed recovery leaves with the lock released: `lock` is destroyed on the way out.
  installer_.Recover(client);
  return std::make_unique<HeldFolderLock>(std::move(lock));
}

Task<UpdatePlan> InstallerBackend::CheckAsync(std::stop_token token) {
  fs::path client = Client();
  return OnWorker(
      [this, client](std::stop_token stop) {
        UpdatePlan plan = installer_.CheckAsync(client, stop);
        // A line that remember_ returns is logged; no value means there is nothing to log.
        if (remember_) {
          if (std::optional<std::string> line = remember_(plan.Channel)) Log(*line);
        }
        return plan;
      },
      std::move(token));
}

Task<std::optional<std::string>> InstallerBackend::ReadNotesAsync(const ChannelFile& channel, std::stop_token token) {
  return OnWorker([this, channel](std::stop_token stop) { return installer_.ReadNotesAsync(channel, stop); },
                  std::move(token));
}

Task<void> InstallerBackend::SelfUpdateAsync(const LauncherUpdate& update, InstallProgressCallback progress,
                                             std::stop_token token) {
  // Checked here, on the calling thread, so the error reaches the caller directly and not through
  // the task.
  if (!progress) throw ArgumentError("the self-update needs a progress callback");
  return OnWorker(
      [this, update, progress = std::move(progress)](std::stop_token stop) {
        // The download is reported as one file, named by the path's last segment and sized by
        // update.File.Size().
        Progress adapter(progress, update.File.Size(), LastSegment(update.File.Path()));
        const fs::path folder = LauncherFolder();
        SelfUpdate self_update(installer_.Source(), platform_, folder);
        const fs::path unpacked = self_update.DownloadAsync(update, adapter.Callback(), stop);
        SelfUpdate::Apply(folder, unpacked, platform_, false);
        Log("launcher " + version_ + " -> " + update.Version);
      },
      std::move(token));
}

int32_t InstallerBackend::RunningClients() {
  return static_cast<int32_t>(zm::RunningClients::In(Client()).size());
}

Task<void> InstallerBackend::DownloadAsync(std::shared_ptr<const UpdatePlan> plan, InstallProgressCallback progress,
                                           std::stop_token token) {
  fs::path client = Client();
  return OnWorker(
      [this, client, plan = std::move(plan), progress = std::move(progress)](std::stop_token stop) {
        installer_.DownloadAsync(client, *plan, progress, stop);
      },
      std::move(token));
}

// Runs on the calling thread, not a worker, yet still counts as running, so the destructor waits
// for it. The mark is removed only after Apply returns, so a throwing apply leaves it in place.
InstallReport InstallerBackend::Apply(const UpdatePlan& plan) {
  Running running(*this);
  const fs::path client = Client();
  InstallReport report = installer_.Apply(client, plan);
  const fs::path mark = GoodRunPath(client);
  Files::RemoveFile(mark);
  return report;
}

Task<std::string> InstallerBackend::RollbackAsync(const fs::path& client) {
  // No token of the caller: once on its way the rollback runs to its end.
  return OnWorker([this, client](std::stop_token) { return installer_.Rollback(client); }, {});
}

Task<std::vector<std::string>> InstallerBackend::RepairAsync(InstallProgressCallback progress, std::stop_token token) {
  fs::path client = Client();
  return OnWorker(
      [this, client, progress = std::move(progress)](std::stop_token stop) {
        return installer_.RepairAsync(client, progress, stop);
      },
      std::move(token));
}

std::unique_ptr<IClientRun> InstallerBackend::StartClient() {
  return std::make_unique<ClientRun>(ClientLauncher::Start(Client(), platform_));
}

std::optional<std::string> InstallerBackend::LastGoodRun(const fs::path& client) {
  std::optional<Bytes> bytes;
  try {
    // Only IoError means no mark here. A missing file also gives no value, and the stored text is
    // trimmed of whitespace.
    bytes = ReadFileIfExists(GoodRunPath(client));
  } catch (const IoError&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  return Trimmed(AsText(*bytes));
}

void InstallerBackend::MarkGoodRun(const fs::path& client, const std::string& version) {
  const fs::path mark = GoodRunPath(client);
  try {
    // IoError and AccessDeniedError are logged and swallowed; any other error reaches the caller.
    WriteMark(mark, version);
  } catch (const IoError& error) {
    Log("could not write " + mark.string() + ": " + MessageOf(error));
  } catch (const AccessDeniedError& error) {
    Log("could not write " + mark.string() + ": " + MessageOf(error));
  }
}

std::optional<InstalledState> InstallerBackend::ReadInstalled(const fs::path& client) {
  return Installer::ReadInstalled(client);
}

std::optional<std::string> InstallerBackend::RollbackTarget(const fs::path& client) {
  return Installer::RollbackTarget(client);
}

std::optional<LauncherUpdate> InstallerBackend::PickLauncherUpdate(const ChannelFile& channel) {
  return SelfUpdate::Pick(channel, platform_, version_);
}

void InstallerBackend::StartInstead(const LauncherUpdate& update) {
  // Only a run with a launcher path can start the new version in its place.
  if (!launcher_path_) throw InvalidOperationError("the launcher does not update itself in this run");
  SelfUpdate::StartInstead(*launcher_path_, restart_args_, "ZM_LAUNCHER_UPDATED", update.Version, false);
}

}  // namespace zm::core
