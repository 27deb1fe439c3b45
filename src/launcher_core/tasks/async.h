// The launcher model's asynchronous layer in one include.
#pragma once

#include "launcher_core/tasks/cancellation.h"
#include "launcher_core/tasks/delay.h"
#include "launcher_core/tasks/executor.h"
#include "launcher_core/tasks/task.h"
#include "launcher_core/tasks/worker_pool.h"
