/*
 * Keeps a thread-local pointer to the executor running work on this thread, which ExecutorScope
 * sets and restores, and implements ManualExecutor: a mutex-guarded FIFO queue plus timers ordered
 * by due time and sequence on a virtual clock. Every pumping call takes one item under the lock
 * and runs it outside the lock, so work may post more.
 */
#include "launcher_core/tasks/executor.h"

#include <cstdio>
#include <utility>

namespace zm::core {

namespace {
thread_local IExecutor* current_executor = nullptr;
}  // namespace

IExecutor* CurrentExecutor() { return current_executor; }

ExecutorScope::ExecutorScope(IExecutor& executor) : previous_(current_executor) {
  current_executor = &executor;
}

ExecutorScope::~ExecutorScope() { current_executor = previous_; }

void RunWorkItem(IExecutor& executor, std::function<void()>& work,
                 const std::function<void(std::exception_ptr)>& on_error) {
  ExecutorScope scope(executor);
  try {
    work();
  } catch (...) {
    if (on_error) {
      on_error(std::current_exception());
    } else {
      std::fputs("internal error: a work item of the window failed\n", stderr);
    }
  }
  // Reached on success and after on_error alike, so the captures always go here.
  work = nullptr;
}

ManualExecutor::~ManualExecutor() {
  // Destroying a work item can destroy a coroutine, and that can drop more work; keep going
  // until nothing is left. The items are destroyed outside the lock.
  for (;;) {
    std::deque<std::function<void()>> queue;
    std::map<std::pair<Duration, std::uint64_t>, std::function<void()>> timers;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() && timers_.empty()) break;
      // Swapping out lets the locals destroy the items after the lock is released, since a
      // destroyed item may Post and relock mutex_.
      queue.swap(queue_);
      timers.swap(timers_);
    }
  }
}

void ManualExecutor::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  // Wakes a RunUntil that is blocked waiting for a worker's post.
  posted_.notify_all();
}

void ManualExecutor::PostAfter(Duration delay, std::function<void()> work) {
  // A negative delay makes the timer due at now_, so even AdvanceBy(0) runs it.
  if (delay < Duration::zero()) delay = Duration::zero();
  std::lock_guard lock(mutex_);
  timers_.emplace(std::make_pair(now_ + delay, sequence_++), std::move(work));
}

std::function<void()> ManualExecutor::TakeNext() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return {};
  std::function<void()> work = std::move(queue_.front());
  queue_.pop_front();
  return work;
}

bool ManualExecutor::RunOne() {
  std::function<void()> work = TakeNext();
  if (!work) return false;
  ExecutorScope scope(*this);
  work();
  return true;
}

std::size_t ManualExecutor::RunAll() {
  std::size_t ran = 0;
  while (RunOne()) ++ran;
  return ran;
}

std::size_t ManualExecutor::AdvanceBy(Duration by) {
  std::size_t ran = RunAll();
  Duration target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      auto first = timers_.begin();
      if (first == timers_.end() || first->first.first > target) break;
      // Later PostAfter calls count from this due time: advancing 10 ms from 0, a timer due at 4
      // ms that posts 3 ms more is due at 7 ms and runs in this same call.
      now_ = first->first.first;
      queue_.push_back(std::move(first->second));
      timers_.erase(first);
    }
    ran += RunAll();
  }
  {
    std::lock_guard lock(mutex_);
    now_ = target;
  }
  return ran + RunAll();
}

bool ManualExecutor::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    RunAll();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // False only when the deadline passed with the queue still empty; otherwise the lock ends with
    // the iteration, before RunAll takes it again.
    if (!posted_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
      lock.unlock();
      return done();
    }
  }
}

ManualExecutor::Duration ManualExecutor::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ManualExecutor::Queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t ManualExecutor::Timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace zm::core
