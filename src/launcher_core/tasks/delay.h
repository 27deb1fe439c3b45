// A cancellable wait on the executor's clock.
#pragma once

#include <stop_token>

#include "launcher_core/tasks/executor.h"
#include "launcher_core/tasks/task.h"

namespace zm::core {

// A task that ends once `duration` has passed on `executor`'s clock (PostAfter), or with
// CancelledError as soon as `token` stops (at once when it already has). Either way it finishes
// on the executor's thread, through a Post. Any thread. The executor's timer keeps a small
// record until the duration has passed even after a cancellation.
Task<void> Delay(IExecutor& executor, IExecutor::Duration duration, std::stop_token token = {});

}  // namespace zm::core
