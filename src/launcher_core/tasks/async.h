// The launcher model's asynchronous layer in one include.
//
// What a name ending in "Async" promises, by layer:
// - The engine (src/updates) and the console: the call blocks its thread until its work has
//   ended and takes a std::stop_token that it honours: a stop ends it with CancelledError, while
//   a time limit of its own that runs out ends it with TimeoutError (a kind of CancelledError).
//   Callers that must not block (the model) run it on a worker thread.
// - The launcher model (src/launcher_core): the call returns a Task at once (task.h). It is
//   called on the UI thread, and the coroutines that await it resume there; the long part runs
//   on a worker (RunOnWorker) or waits without a thread (Delay, a Completion). Those that take a
//   std::stop_token end with CancelledError when it stops.
// Anything else (a call that starts a thread and returns, or blocks without a stop token) is not
// named "...Async".
#pragma once

#include "launcher_core/tasks/cancellation.h"
#include "launcher_core/tasks/delay.h"
#include "launcher_core/tasks/executor.h"
#include "launcher_core/tasks/task.h"
#include "launcher_core/tasks/worker_pool.h"
