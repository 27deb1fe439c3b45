// Where the launcher model runs: one executor, one thread.
//
// Every wait of the model ends by posting its continuation to an executor, so the model's code
// only ever runs inside work items of that executor and needs no lock. The window's executor
// posts to the UI event loop; tests use ManualExecutor and pump it themselves, which makes every
// interleaving of prompts, polls, timers and workers reproducible.
//
// The current executor: while an executor runs a work item it is the "current executor" of that
// thread (a thread-local). A coroutine that awaits a Task or a Completion resumes on the executor
// that was current where it awaited. Code that starts a coroutine from outside any work item (the
// window's start-up, a test body) makes the executor current with an ExecutorScope first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace zm::core {

class IExecutor {
 public:
  using Duration = std::chrono::steady_clock::duration;

  virtual ~IExecutor() = default;

  // Queues `work` to run later on the executor's thread, after the work posted before it.
  // Never runs it inline. Any thread. Takes ownership of `work`; an executor destroyed with work
  // still queued destroys it unrun.
  virtual void Post(std::function<void()> work) = 0;

  // Queues `work` once `delay` has passed on the executor's clock (for the window the real
  // clock, for ManualExecutor a clock the test moves). Items due at the same time run in the
  // order they were posted. Any thread; ownership as for Post.
  virtual void PostAfter(Duration delay, std::function<void()> work) = 0;
};

// The executor whose work item this thread is running, or the one an ExecutorScope made current;
// null on a thread with neither (a worker, the timer thread).
IExecutor* CurrentExecutor();

// Makes `executor` the current executor of this thread until the scope ends, then restores the
// previous one. Scopes nest; create and destroy them on the same thread.
class ExecutorScope {
 public:
  explicit ExecutorScope(IExecutor& executor);
  ~ExecutorScope();
  ExecutorScope(const ExecutorScope&) = delete;
  ExecutorScope& operator=(const ExecutorScope&) = delete;

 private:
  IExecutor* previous_;
};

// Runs one work item of a window's executor: inside an ExecutorScope of `executor`, with what it
// throws handed to `on_error` (or a line on standard error without one), since nothing may unwind
// through a toolkit's event loop. The work's captures are destroyed before the scope ends, so a
// coroutine frame that goes with them still sees its executor. Thread of the executor.
void RunWorkItem(IExecutor& executor, std::function<void()>& work,
                 const std::function<void(std::exception_ptr)>& on_error);

// An executor that runs nothing until its owner pumps it, with a clock that moves only when the
// owner advances it. Post and PostAfter may be called from any thread; pumping, advancing and
// destruction belong to one thread, the owner's (the test's), which is the thread the posted
// work runs on. Exceptions thrown by a work item come out of the pumping call.
class ManualExecutor final : public IExecutor {
 public:
  ManualExecutor() = default;
  // Destroys the queued work and the timers unrun. A coroutine waiting on one of them is
  // destroyed without resuming (its locals are destroyed; nothing after the wait runs).
  ~ManualExecutor() override;
  ManualExecutor(const ManualExecutor&) = delete;
  ManualExecutor& operator=(const ManualExecutor&) = delete;

  void Post(std::function<void()> work) override;
  void PostAfter(Duration delay, std::function<void()> work) override;

  // Runs the oldest queued item; false when the queue was empty. Owner thread.
  bool RunOne();

  // Runs queued items, including those they post, until the queue is empty; timers that are
  // not yet due stay. Returns the number of items run. Owner thread.
  std::size_t RunAll();

  // Moves the clock forward by `by`. Timers fall due in the order of their due times; each one
  // moves the clock to its due time, is queued and runs with everything it posts (RunAll) before
  // the next one. Queued work runs first. Returns the number of items run. Owner thread.
  std::size_t AdvanceBy(Duration by);

  // Runs queued work, blocking for work posted by other threads (workers), until `done` returns
  // true or `timeout` of real time has passed; the clock does not move. Returns `done()`. Owner
  // thread. For tests that involve real threads.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Time on this executor's clock since construction.
  Duration Now() const;

  // Items queued and not yet run; timers not yet due.
  std::size_t Queued() const;
  std::size_t Timers() const;

 private:
  std::function<void()> TakeNext();

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  // Keyed by (due time, sequence) so that timers due together keep their posting order.
  std::map<std::pair<Duration, std::uint64_t>, std::function<void()>> timers_;
  std::uint64_t sequence_ = 0;
  Duration now_{};
};

}  // namespace zm::core
