// Tasks for the launcher model's coroutines, and the one-shot completion behind them.
//
// Task<T> is the result of a coroutine that starts at once: calling it runs the body up to its
// first wait, and the Task carries the value or the exception it ends with. Awaiting a Task from
// another coroutine resumes that coroutine by posting to the executor that was current where it
// awaited (see executor.h), never inline on the thread that finished the task; so the model's
// code always runs on its own executor. Tests inspect a Task after pumping: Done, Failed, Error,
// Result.
//
// Lifetime. A Task is a shared handle to the result, not the owner of the coroutine: dropping
// it does not stop the coroutine, which runs on and frees itself when it ends. While a coroutine
// is suspended, the thing it waits on owns it (the awaited task, a Completion, a queued work item
// or timer of an executor). When that thing goes away without ever resuming it (a Completion
// dropped unset, an executor destroyed with the resumption still queued), the coroutine is
// destroyed without resuming: its locals are destroyed and nothing after the wait runs. A task
// whose producer goes away like this is "abandoned": the coroutines waiting on it at that moment
// are destroyed the same way, and afterwards it reads as failed with InvalidOperationError.
// Coroutines returning Task may therefore await only Tasks and this library's waits (which all
// are Tasks: Delay, RunOnWorker, WhenAny, Completion::GetTask).
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "launcher_core/tasks/executor.h"
#include "updates/common/errors.h"

namespace zm::core {

template <class T = void>
class Task;
template <class T = void>
class Completion;

namespace detail {

// The failure an abandoned task reads as.
std::exception_ptr AbandonedError();

// The executor a suspending coroutine will resume on: the current one. Throws
// InvalidOperationError on a thread without one, so the coroutine fails instead of hanging.
IExecutor& ResumeExecutor();

// True when `error` is a CancelledError (or derived).
bool IsCancellation(const std::exception_ptr& error);

// A suspended coroutine, owned until it is resumed: dropping it unresumed destroys the frame.
// Resume and drop happen on whichever thread holds the last reference; the frame is never
// resumed and destroyed at once because exactly one party owns it at any time.
class OwnedHandle {
 public:
  explicit OwnedHandle(std::coroutine_handle<> handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_) handle_.destroy();
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  void Resume() { std::exchange(handle_, {}).resume(); }
  void Release() { handle_ = {}; }

 private:
  std::coroutine_handle<> handle_;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The shared result of a task: pending, then a value or an error, once. Thread-safe.
// Callbacks added while pending run once on the thread that completes the state, after the
// result is visible, outside the lock; an abandoned state drops them unrun.
template <class T>
class State {
 public:
  using Value = Stored<T>;

  bool Done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  std::exception_ptr Error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

  // Adds a callback and takes it from `callback`; returns false (leaving `callback` as it was)
  // when the state is already complete.
  bool AddCallback(std::function<void()>& callback) {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    callbacks_.push_back(std::move(callback));
    return true;
  }

  bool TrySet(Value value) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      value_.emplace(std::move(value));
      done_ = true;
      callbacks.swap(callbacks_);
    }
    for (auto& callback : callbacks) callback();
    return true;
  }

  bool TryFail(std::exception_ptr error) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      error_ = std::move(error);
      done_ = true;
      callbacks.swap(callbacks_);
    }
    for (auto& callback : callbacks) callback();
    return true;
  }

  void Abandon() {
    std::vector<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      error_ = AbandonedError();
      done_ = true;
      dropped.swap(callbacks_);
    }
    // `dropped` goes out of scope here, outside the lock: waiting coroutines are destroyed.
  }

  // The result once Done(): the value, or the stored failure rethrown. The value is written
  // before done_ under the lock and never changes afterwards (except by Take).
  const Value& Get() const {
    std::lock_guard lock(mutex_);
    if (!done_) throw InvalidOperationError("the task has not finished");
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }

  Value Take() {
    std::lock_guard lock(mutex_);
    if (!done_) throw InvalidOperationError("the task has not finished");
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  std::optional<Value> value_;
  std::exception_ptr error_;
  std::vector<std::function<void()>> callbacks_;
};

template <class T>
using StatePtr = std::shared_ptr<State<T>>;

struct TaskAccess {
  template <class T>
  static const StatePtr<T>& StateOf(const Task<T>& task) {
    return task.state_;
  }
  template <class T>
  static Task<T> Make(StatePtr<T> state) {
    return Task<T>(std::move(state));
  }
};

// Suspends the awaiting coroutine until `state` completes, then resumes it with a Post to the
// executor current at the await. `Move` takes the value out instead of copying it.
template <class T, bool Move>
class Awaiter {
 public:
  explicit Awaiter(StatePtr<T> state) : state_(std::move(state)) {}

  bool await_ready() const { return state_->Done(); }

  bool await_suspend(std::coroutine_handle<> handle) {
    IExecutor& executor = ResumeExecutor();
    auto owned = std::make_shared<OwnedHandle>(handle);
    std::function<void()> resume = [&executor, owned] {
      executor.Post([owned] { owned->Resume(); });
    };
    if (state_->AddCallback(resume)) return true;  // the frame may already be running elsewhere
    owned->Release();
    return false;
  }

  decltype(auto) await_resume() {
    if constexpr (std::is_void_v<T>) {
      state_->Get();
    } else if constexpr (Move) {
      return state_->Take();
    } else {
      return T(state_->Get());
    }
  }

 private:
  StatePtr<T> state_;
};

template <class T>
class PromiseBase {
 public:
  PromiseBase() : state_(std::make_shared<State<T>>()) {}
  // Reached without Finish only when the frame is destroyed while suspended.
  ~PromiseBase() {
    if (state_) state_->Abandon();
  }

  Task<T> get_return_object() { return TaskAccess::Make<T>(state_); }
  std::suspend_never initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> handle) noexcept {
      handle.promise().Finish(handle);
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { error_ = std::current_exception(); }

  // Frees the frame first, then publishes the result, so that whoever sees the task finished
  // never races with the coroutine's own teardown.
  void Finish(std::coroutine_handle<> handle) noexcept {
    StatePtr<T> state = std::move(state_);
    std::exception_ptr error = std::move(error_);
    std::optional<Stored<T>> value = std::move(value_);
    handle.destroy();  // destroys *this; only locals are used below
    if (error || !value) {
      state->TryFail(error ? error : AbandonedError());
    } else {
      state->TrySet(std::move(*value));
    }
  }

 protected:
  StatePtr<T> state_;
  std::optional<Stored<T>> value_;
  std::exception_ptr error_;
};

template <class T>
class Promise : public PromiseBase<T> {
 public:
  void return_value(T value) { this->value_.emplace(std::move(value)); }
};

template <>
class Promise<void> : public PromiseBase<void> {
 public:
  void return_void() { this->value_.emplace(); }
};

}  // namespace detail

// See the top of this file. All members may be called from any thread.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using ValueType = T;

  // A task that refers to nothing; only Valid may be called on it.
  Task() = default;

  bool Valid() const { return state_ != nullptr; }
  bool Done() const { return state_->Done(); }
  bool Failed() const { return state_->Error() != nullptr; }
  // The failure, or null while pending or after success.
  std::exception_ptr Error() const { return state_->Error(); }

  // The value (a reference into the shared result, valid while a handle to it lives), or the
  // failure rethrown. InvalidOperationError while pending.
  decltype(auto) Result() const {
    if constexpr (std::is_void_v<T>) {
      state_->Get();
    } else {
      return static_cast<const T&>(state_->Get());
    }
  }

  // Awaiting an lvalue copies the value (several coroutines may await one task); awaiting an
  // rvalue moves it out.
  detail::Awaiter<T, false> operator co_await() const& { return detail::Awaiter<T, false>(state_); }
  detail::Awaiter<T, true> operator co_await() && { return detail::Awaiter<T, true>(state_); }

 private:
  friend struct detail::TaskAccess;
  explicit Task(detail::StatePtr<T> state) : state_(std::move(state)) {}

  detail::StatePtr<T> state_;
};

// A one-shot completion: the producer side of a Task. Copies share one result; the first
// TrySet/TrySetException wins and later ones return false. Coroutines awaiting GetTask() are
// resumed by a Post to their executor, never inside TrySet; FireAndForget and WhenAny callbacks
// run inside TrySet, on the calling thread. When the last copy is destroyed unset, the task is
// abandoned (see the top of this file). All members may be called from any thread.
template <class T>
class Completion {
 public:
  Completion() : producer_(std::make_shared<Producer>()) {}

  template <class U = T>
    requires(!std::is_void_v<U>)
  bool TrySet(std::type_identity_t<U> value) const {
    return producer_->state->TrySet(std::move(value));
  }

  template <class U = T>
    requires std::is_void_v<U>
  bool TrySet() const {
    return producer_->state->TrySet({});
  }

  bool TrySetException(std::exception_ptr error) const { return producer_->state->TryFail(std::move(error)); }

  bool Done() const { return producer_->state->Done(); }

  Task<T> GetTask() const { return detail::TaskAccess::Make<T>(producer_->state); }

 private:
  struct Producer {
    Producer() : state(std::make_shared<detail::State<T>>()) {}
    ~Producer() { state->Abandon(); }
    detail::StatePtr<T> state;
  };
  std::shared_ptr<Producer> producer_;
};

// Receives the failure of a task started with FireAndForget.
using FailureLog = std::function<void(std::exception_ptr)>;

// Lets `task` run on unobserved except for its failure: when it fails with anything but a
// cancellation (CancelledError and derived, which is how a stop ends work and is no failure),
// `log` is called with the error on the thread that finished the task (the executor's, for a
// task of the model), at once when it has already failed. An exception thrown by `log` is
// swallowed: nothing here ever reaches std::terminate. An abandoned task logs nothing.
template <class T>
void FireAndForget(Task<T> task, FailureLog log) {
  if (!task.Valid()) return;
  const detail::StatePtr<T>& state = detail::TaskAccess::StateOf(task);
  // A raw pointer: the callback lives inside the state it reports on.
  detail::State<T>* raw = state.get();
  std::function<void()> report = [raw, log = std::move(log)] {
    std::exception_ptr error = raw->Error();
    if (!error || detail::IsCancellation(error) || !log) return;
    try {
      log(error);
    } catch (...) {
    }
  };
  if (!state->AddCallback(report)) report();
}

// Ends when the first of `a` and `b` ends, by value or by failure, with 0 for `a` and 1 for `b`
// (0 when both have already ended). Neither task is stopped or awaited further: the other runs
// on, and the caller still holds both to read their results. A side that is abandoned while
// this waits never counts as ended. Any thread (the result completes on the thread that ended
// the first task).
template <class A, class B>
Task<std::size_t> WhenAny(const Task<A>& a, const Task<B>& b) {
  Completion<std::size_t> first;
  Task<std::size_t> result = first.GetTask();
  auto watch = [&first](const auto& state, std::size_t index) {
    std::function<void()> ended = [first, index] { first.TrySet(index); };
    if (!state->AddCallback(ended)) first.TrySet(index);
  };
  watch(detail::TaskAccess::StateOf(a), 0);
  watch(detail::TaskAccess::StateOf(b), 1);
  return result;
}

// A task that has already ended, for code paths that have nothing to wait for.
template <class T>
Task<T> FromResult(T value) {
  Completion<T> done;
  done.TrySet(std::move(value));
  return done.GetTask();
}

inline Task<void> CompletedTask() {
  Completion<void> done;
  done.TrySet();
  return done.GetTask();
}

template <class T = void>
Task<T> FromException(std::exception_ptr error) {
  Completion<T> done;
  done.TrySetException(std::move(error));
  return done.GetTask();
}

}  // namespace zm::core
