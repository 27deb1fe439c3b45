// A scripted ILauncherBackend for the model's tests.
//
// Operations (OpenFolder, the ...Async calls, Apply, StartClient, StartInstead) must be expected
// in order before the model makes them: a call without an expectation fails the test, and so
// does an expectation left unmet when Verify runs. An expectation either answers at once (the
// answer is posted to the executor, as a real backend's worker would) or holds the call, so the
// test decides when and how it ends and can look at what the model does meanwhile. Queries
// (RunningClients, ReadInstalled, RollbackTarget, the good-run mark, PickLauncherUpdate) are
// plain state that the test sets.
//
// Everything runs on the test's thread except Apply, which the model runs on a worker.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "launcher_core/model/launcher_backend.h"
#include "launcher_core/tasks/executor.h"
#include "launcher_core/tasks/task.h"
#include "updates/common/errors.h"

namespace zm::core::fakes {

// One held call: what the model passed, and the means to end it.
template <class T>
struct Held {
  Completion<T> Done;
  bool Called = false;
  std::stop_token Token;
  InstallProgressCallback Progress;

  template <class U = T>
    requires(!std::is_void_v<U>)
  void Succeed(std::type_identity_t<U> value) {
    ASSERT_TRUE(Called) << "the model has not made this call yet";
    Done.TrySet(std::move(value));
  }
  template <class U = T>
    requires std::is_void_v<U>
  void Succeed() {
    ASSERT_TRUE(Called) << "the model has not made this call yet";
    Done.TrySet();
  }
  template <class E>
  void Fail(E error) {
    ASSERT_TRUE(Called) << "the model has not made this call yet";
    Done.TrySetException(std::make_exception_ptr(std::move(error)));
  }
  // Ends the call as the engine does when its token stops.
  void Cancelled() { Fail(CancelledError()); }
};

// The expected calls of one operation, in order.
template <class T>
class Script {
 public:
  Script(IExecutor& executor, const char* name) : executor_(executor), name_(name) {}

  template <class U = T>
    requires(!std::is_void_v<U>)
  void Return(std::type_identity_t<U> value) {
    Hold();
    answers_.back().second = [value = std::move(value)](const Completion<T>& done) { done.TrySet(value); };
  }
  template <class U = T>
    requires std::is_void_v<U>
  void Return() {
    Hold();
    answers_.back().second = [](const Completion<T>& done) { done.TrySet(); };
  }
  template <class E>
  void Throw(E error) {
    Throw(std::make_exception_ptr(std::move(error)));
  }
  void Throw(std::exception_ptr error) {
    Hold();
    answers_.back().second = [error](const Completion<T>& done) { done.TrySetException(error); };
  }
  // The call stays pending until the test ends it through the handle.
  std::shared_ptr<Held<T>> Hold() {
    auto held = std::make_shared<Held<T>>();
    answers_.emplace_back(held, nullptr);
    return held;
  }

  Task<T> Next(std::stop_token token, InstallProgressCallback progress = {}) {
    if (answers_.empty()) {
      ADD_FAILURE() << "unexpected call of " << name_;
      return FromException<T>(std::make_exception_ptr(InvalidOperationError("unexpected call")));
    }
    auto [held, answer] = std::move(answers_.front());
    answers_.pop_front();
    held->Called = true;
    held->Token = token;
    held->Progress = std::move(progress);
    if (answer) {
      Completion<T> done = held->Done;
      executor_.Post([done, answer] { answer(done); });
    }
    return held->Done.GetTask();
  }

  void Verify() const {
    if (!answers_.empty()) ADD_FAILURE() << answers_.size() << " expected call(s) of " << name_ << " never made";
  }

 private:
  IExecutor& executor_;
  const char* name_;
  std::deque<std::pair<std::shared_ptr<Held<T>>, std::function<void(const Completion<T>&)>>> answers_;
};

class FakeSource final : public IReleaseSource {
 public:
  std::string Describe() const override { return "https://updates.example.test/live/"; }
  Bytes ReadAsync(std::string_view, int64_t, std::stop_token) override { throw InvalidOperationError("unused"); }
  void DownloadAsync(std::string_view, const std::filesystem::path&, int64_t, const ByteProgress&,
                     std::stop_token) override {
    throw InvalidOperationError("unused");
  }
};

// Whether a folder lock of the fake is held; shared so that a lock may outlive the fake.
struct LockState {
  int Held = 0;
  int Taken = 0;
};

class FakeLock final : public IFolderLock {
 public:
  explicit FakeLock(std::shared_ptr<LockState> state) : state_(std::move(state)) {
    ++state_->Held;
    ++state_->Taken;
  }
  ~FakeLock() override { --state_->Held; }

 private:
  std::shared_ptr<LockState> state_;
};

class FakeRun final : public IClientRun {
 public:
  FakeRun(int32_t pid, Script<LaunchWatch>& watch) : pid_(pid), watch_(watch) {}
  int32_t Pid() const override { return pid_; }
  Task<LaunchWatch> WatchAsync(std::chrono::nanoseconds window, std::stop_token token) override {
    window_ = window;
    return watch_.Next(token);
  }
  std::chrono::nanoseconds window_{0};

 private:
  int32_t pid_;
  Script<LaunchWatch>& watch_;
};

class FakeLauncherBackend final : public ILauncherBackend {
 public:
  explicit FakeLauncherBackend(IExecutor& executor)
      : check(executor, "CheckAsync"),
        notes(executor, "ReadNotesAsync"),
        self_update(executor, "SelfUpdateAsync"),
        download(executor, "DownloadAsync"),
        rollback(executor, "RollbackAsync"),
        repair(executor, "RepairAsync"),
        watch(executor, "WatchAsync") {}

  // ---- What the test scripts and reads ----
  Script<UpdatePlan> check;
  Script<std::optional<std::string>> notes;
  Script<void> self_update;
  Script<void> download;
  Script<std::string> rollback;
  Script<std::vector<std::string>> repair;
  Script<LaunchWatch> watch;  // the watches of the started clients, in start order

  // OpenFolder: each expectation gives a lock, or throws the stored error.
  void ExpectOpenFolder(std::exception_ptr error = nullptr) { open_folder_.push_back(error); }
  // Apply: each expectation gives a report or throws; a gate keeps the worker inside Apply
  // until the test releases it.
  struct ApplyScript {
    std::optional<InstallReport> Report = std::nullopt;
    std::exception_ptr Error = nullptr;
    // Held closed, the apply waits in the worker until the test opens it.
    std::shared_ptr<std::binary_semaphore> Gate = nullptr;
    // Opened when the worker has entered the apply: the worker posts nothing to the UI
    // thread's executor then, so a test that waits for it cannot wait there.
    std::shared_ptr<std::binary_semaphore> Started = nullptr;
  };
  void ExpectApply(ApplyScript script) {
    std::lock_guard lock(apply_mutex_);
    apply_.push_back(std::move(script));
  }
  void ExpectStartClient(int32_t pid) { start_client_.push_back({pid, nullptr}); }
  void ExpectStartClientFails(std::exception_ptr error) { start_client_.push_back({0, error}); }
  void ExpectStartInstead() { ++start_instead_expected_; }

  std::shared_ptr<LockState> lock = std::make_shared<LockState>();
  int32_t clients = 0;
  std::map<std::filesystem::path, std::optional<InstalledState>> installed;
  std::exception_ptr installed_error;
  std::map<std::filesystem::path, std::string> rollback_targets;
  std::map<std::filesystem::path, std::string> good_runs;
  std::vector<std::pair<std::filesystem::path, std::string>> marked;
  std::optional<LauncherUpdate> launcher_update;
  std::optional<std::filesystem::path> launcher_path = std::filesystem::path("/opt/zm/zelvomarun-launcher");
  std::filesystem::path install_root = "/games/zm";
  std::vector<std::shared_ptr<const UpdatePlan>> downloaded_plans;
  std::vector<std::string> started_instead;
  int lock_held_at_start_client = -1;
  int lock_held_at_start_instead = -1;

  void Verify() {
    check.Verify();
    notes.Verify();
    self_update.Verify();
    download.Verify();
    rollback.Verify();
    repair.Verify();
    watch.Verify();
    if (!open_folder_.empty()) ADD_FAILURE() << open_folder_.size() << " expected OpenFolder call(s) never made";
    if (!start_client_.empty()) ADD_FAILURE() << start_client_.size() << " expected StartClient call(s) never made";
    if (start_instead_expected_ != 0) ADD_FAILURE() << "expected StartInstead never made";
    std::lock_guard guard(apply_mutex_);
    if (!apply_.empty()) ADD_FAILURE() << apply_.size() << " expected Apply call(s) never made";
  }

  // ---- ILauncherBackend ----
  std::filesystem::path Client() const override { return install_root / "client"; }
  IReleaseSource& Source() const override { return source_; }
  std::string Platform() const override { return "linux-x64"; }
  std::string Version() const override { return "1.4.0"; }
  std::filesystem::path InstallRoot() const override { return install_root; }
  void SetInstallRoot(const std::filesystem::path& folder) override { install_root = folder; }
  std::optional<std::filesystem::path> LauncherPath() const override { return launcher_path; }
  std::vector<std::string> RestartArgs() const override { return {"--channel", "live"}; }

  std::unique_ptr<IFolderLock> OpenFolder() override {
    if (open_folder_.empty()) {
      ADD_FAILURE() << "unexpected call of OpenFolder";
      throw InvalidOperationError("unexpected call");
    }
    std::exception_ptr error = open_folder_.front();
    open_folder_.pop_front();
    if (error) std::rethrow_exception(error);
    return std::make_unique<FakeLock>(lock);
  }
  Task<UpdatePlan> CheckAsync(std::stop_token token) override { return check.Next(token); }
  Task<std::optional<std::string>> ReadNotesAsync(const ChannelFile&, std::stop_token token) override {
    return notes.Next(token);
  }
  Task<void> SelfUpdateAsync(const LauncherUpdate&, InstallProgressCallback progress, std::stop_token token) override {
    return self_update.Next(token, std::move(progress));
  }
  int32_t RunningClients() override { return clients; }
  Task<void> DownloadAsync(std::shared_ptr<const UpdatePlan> plan, InstallProgressCallback progress,
                           std::stop_token token) override {
    downloaded_plans.push_back(plan);
    return download.Next(token, std::move(progress));
  }
  InstallReport Apply(const UpdatePlan&) override {
    ApplyScript script;
    {
      std::lock_guard guard(apply_mutex_);
      if (apply_.empty()) {
        ADD_FAILURE() << "unexpected call of Apply";
        throw InvalidOperationError("unexpected call");
      }
      script = std::move(apply_.front());
      apply_.pop_front();
    }
    if (script.Started) script.Started->release();
    if (script.Gate) script.Gate->acquire();
    if (script.Error) std::rethrow_exception(script.Error);
    return *script.Report;
  }
  Task<std::string> RollbackAsync(const std::filesystem::path& folder) override {
    rolled_back.push_back(folder);
    return rollback.Next({});
  }
  Task<std::vector<std::string>> RepairAsync(InstallProgressCallback progress, std::stop_token token) override {
    return repair.Next(token, std::move(progress));
  }
  std::unique_ptr<IClientRun> StartClient() override {
    lock_held_at_start_client = lock->Held;
    if (start_client_.empty()) {
      ADD_FAILURE() << "unexpected call of StartClient";
      throw InvalidOperationError("unexpected call");
    }
    auto [pid, error] = start_client_.front();
    start_client_.pop_front();
    if (error) std::rethrow_exception(error);
    return std::make_unique<FakeRun>(pid, watch);
  }
  std::optional<std::string> LastGoodRun(const std::filesystem::path& folder) override {
    auto found = good_runs.find(folder);
    return found == good_runs.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  void MarkGoodRun(const std::filesystem::path& folder, const std::string& version) override {
    marked.emplace_back(folder, version);
    good_runs[folder] = version;
  }
  std::optional<InstalledState> ReadInstalled(const std::filesystem::path& folder) override {
    if (installed_error) std::rethrow_exception(installed_error);
    auto found = installed.find(folder);
    return found == installed.end() ? std::nullopt : found->second;
  }
  std::optional<std::string> RollbackTarget(const std::filesystem::path& folder) override {
    auto found = rollback_targets.find(folder);
    return found == rollback_targets.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  std::optional<LauncherUpdate> PickLauncherUpdate(const ChannelFile&) override { return launcher_update; }
  void StartInstead(const LauncherUpdate& update) override {
    lock_held_at_start_instead = lock->Held;
    if (start_instead_expected_ == 0) {
      ADD_FAILURE() << "unexpected call of StartInstead";
      return;
    }
    --start_instead_expected_;
    started_instead.push_back(update.Version);
  }

  std::vector<std::filesystem::path> rolled_back;

 private:
  mutable FakeSource source_;
  std::deque<std::exception_ptr> open_folder_;
  std::mutex apply_mutex_;
  std::deque<ApplyScript> apply_;
  std::deque<std::pair<int32_t, std::exception_ptr>> start_client_;
  int start_instead_expected_ = 0;
};

}  // namespace zm::core::fakes
