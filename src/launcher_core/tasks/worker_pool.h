// Worker threads for the model's blocking engine calls, and the wait that hands a result back
// to the model's executor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "launcher_core/tasks/executor.h"
#include "launcher_core/tasks/task.h"
#include "updates/common/errors.h"

namespace zm::core {

// A fixed set of threads taking work items in posting order. The window owns one for its whole
// life and destroys it at shutdown after stopping the model's source, before the backend: the
// destructor lets every item already posted run to its end (an apply or a rollback, which takes
// no cancellation, finishes) and then joins the threads.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = 4);
  // Owner thread; never from one of the pool's own threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `work` for a worker thread. Any thread; not after destruction has begun. An exception
  // escaping `work` is dropped (RunOnWorker never lets one escape).
  void Post(std::function<void()> work);

 private:
  void Serve();
  // Lets every worker finish what is queued, then joins them.
  void Close();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

namespace detail {

template <class F>
decltype(auto) InvokeWork(F& fn, const std::stop_token& token) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>) {
    return fn(token);
  } else {
    return fn();
  }
}

template <class F>
using WorkResult = std::decay_t<decltype(InvokeWork(std::declval<F&>(), std::declval<const std::stop_token&>()))>;

}  // namespace detail

// Runs `fn` on one of `workers`' threads and returns a task for its result. `fn` is called as
// fn(token) when it takes a std::stop_token, else as fn(); the engine's blocking calls check the
// token themselves. A token stopped before `fn` starts (at the call, or while the item is
// queued) ends the task with CancelledError and `fn` is never called. The result or the
// exception of `fn` is handed to `executor` with a Post, so the task finishes on the executor's
// thread (for the model, the UI thread), and a coroutine awaiting it resumes there too. `fn` is
// moved to, run and destroyed on the worker. The executor must outlive the pool's items.
template <class F>
Task<detail::WorkResult<F>> RunOnWorker(IExecutor& executor, WorkerPool& workers, F fn,
                                         std::stop_token token = {}) {
  using R = detail::WorkResult<F>;
  Completion<R> done;
  Task<R> task = done.GetTask();
  if (token.stop_requested()) {
    done.TrySetException(std::make_exception_ptr(CancelledError()));
    return task;
  }
  auto work = std::make_shared<F>(std::move(fn));
  workers.Post([&executor, done, work, token] {
    struct Outcome {
      std::optional<detail::Stored<R>> value;
      std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    if (token.stop_requested()) {
      outcome->error = std::make_exception_ptr(CancelledError());
    } else {
      try {
        if constexpr (std::is_void_v<R>) {
          detail::InvokeWork(*work, token);
          outcome->value.emplace();
        } else {
          outcome->value.emplace(detail::InvokeWork(*work, token));
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
    }
    executor.Post([done, outcome] {
      if (outcome->error) {
        done.TrySetException(outcome->error);
      } else if constexpr (std::is_void_v<R>) {
        done.TrySet();
      } else {
        done.TrySet(std::move(*outcome->value));
      }
    });
  });
  return task;
}

}  // namespace zm::core
