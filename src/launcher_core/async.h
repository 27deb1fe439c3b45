// The launcher model's asynchronous layer in one include.
#pragma once

#include "launcher_core/cancellation.h"
#include "launcher_core/delay.h"
#include "launcher_core/executor.h"
#include "launcher_core/task.h"
#include "launcher_core/worker_pool.h"
