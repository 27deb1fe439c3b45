/*
 * Delay returns a Completion's task that either the executor's timer finishes or a stop callback
 * fails with CancelledError through a Post; both hold their own copy of the completion, and the
 * shared record lets the timer item drop the stop callback.
 */
#include "launcher_core/tasks/delay.h"

#include <memory>
#include <optional>

#include "updates/common/errors.h"

namespace zm::core {

namespace {

struct CancelDelay {
  IExecutor* executor;
  Completion<void> done;
  void operator()() noexcept {
    executor->Post([done = done] { done.TrySetException(std::make_exception_ptr(CancelledError())); });
  }
};

struct PendingDelay {
  Completion<void> done;
  std::optional<std::stop_callback<CancelDelay>> on_stop;
};

}  // namespace

Task<void> Delay(IExecutor& executor, IExecutor::Duration duration, std::stop_token token) {
  Completion<void> done;
  Task<void> task = done.GetTask();
  if (token.stop_requested()) {
    done.TrySetException(std::make_exception_ptr(CancelledError()));
    return task;
  }
  auto pending = std::make_shared<PendingDelay>();
  pending->done = done;
  if (token.stop_possible()) pending->on_stop.emplace(token, CancelDelay{&executor, done});
  executor.PostAfter(duration, [pending] {
    pending->done.TrySet();
    // Destroying the callback unregisters it, so a stop after the time has passed posts nothing.
    pending->on_stop.reset();
  });
  return task;
}

}  // namespace zm::core
