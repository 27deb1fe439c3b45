/*
 * Tests RunOnWorker and WorkerPool. The callable runs on a pool thread, its value or exception is
 * posted back to the executor, and the awaiting task finishes only when the executor runs that
 * post. A stop token cancels work that has not started, without calling it. Callables that take a
 * std::stop_token receive the token and can watch it while they run.
 */
#include "launcher_core/tasks/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "launcher_core/tasks/cancellation.h"
#include "updates/common/errors.h"

namespace zm::core {
namespace {

using namespace std::chrono_literals;

class WorkerTest : public ::testing::Test {
 protected:
  ManualExecutor executor;
  ExecutorScope scope{executor};
  WorkerPool workers{2};  // declared last: joined before the executor goes
};

// Thread ids recorded by AwaitWork: where the work ran and where the coroutine resumed.
struct Threads {
  std::thread::id work;
  std::thread::id resumed;
};

Task<int> AwaitWork(IExecutor& executor, WorkerPool& workers, Threads* threads) {
  int value = co_await RunOnWorker(executor, workers, [threads] {
    threads->work = std::this_thread::get_id();
    return 6 * 7;
  });
  threads->resumed = std::this_thread::get_id();
  co_return value;
}

TEST_F(WorkerTest, WorkRunsOnAWorkerAndTheWaiterResumesOnTheExecutor) {
  Threads threads;
  Task<int> task = AwaitWork(executor, workers, &threads);
  ASSERT_TRUE(executor.RunUntil([&] { return task.Done(); }));
  EXPECT_EQ(task.Result(), 42);
  EXPECT_NE(threads.work, std::this_thread::get_id());
  EXPECT_EQ(threads.resumed, std::this_thread::get_id());
}

TEST_F(WorkerTest, TaskFinishesOnlyWhenTheExecutorTakesTheResult) {
  std::promise<void> ran;
  Task<void> task = RunOnWorker(executor, workers, [&ran] { ran.set_value(); });
  ran.get_future().wait();
  // The worker is done with it; wait, without pumping, until the result reaches the executor.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (executor.Queued() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The single queued item is the completion the worker posted; the task stays unfinished until
  // RunAll runs it.
  ASSERT_EQ(executor.Queued(), 1u);
  EXPECT_FALSE(task.Done());
  executor.RunAll();
  EXPECT_TRUE(task.Done());
}

Task<std::string> CatchWork(IExecutor& executor, WorkerPool& workers) {
  try {
    // The exception keeps its type across the hop from worker to executor, so it is caught as
    // FilesInUseException and gives "a.pak".
    co_await RunOnWorker(executor, workers, []() -> int { throw FilesInUseException({"a.pak"}); });
  } catch (const FilesInUseException& e) {
    co_return e.Files().front();
  }
  co_return "no failure";
}

TEST_F(WorkerTest, FailureOfTheWorkReachesTheWaiterWithItsKind) {
  Task<std::string> task = CatchWork(executor, workers);
  ASSERT_TRUE(executor.RunUntil([&] { return task.Done(); }));
  EXPECT_EQ(task.Result(), "a.pak");
}

TEST_F(WorkerTest, StopBeforeTheWorkStartsCancelsItWithoutCallingIt) {
  struct Case {
    const char* intent;
    bool stop_at_call;  // else stopped while queued behind a busy worker
  };
  const std::vector<Case> cases = {
      {"a token already stopped at the call", true},
      {"a token stopped while the item waits in the queue", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // A one-thread pool kept busy by blocker, which waits on released, holds the second item in
    // the queue while it is cancelled.
    WorkerPool one(1);
    CancellationSource source;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls = 0;
    Task<void> blocker = RunOnWorker(executor, one, [released] { released.wait(); });
    if (c.stop_at_call) source.Cancel();
    Task<void> task = RunOnWorker(executor, one, [&calls] { ++calls; }, source.Token());
    if (c.stop_at_call) {
      EXPECT_TRUE(task.Done()) << "nothing to wait for";
    } else {
      source.Cancel();
    }
    release.set_value();
    // Waiting for blocker too ensures the pool's only worker is done before the pool is destroyed
    // at the end of the iteration.
    ASSERT_TRUE(executor.RunUntil([&] { return task.Done() && blocker.Done(); }));
    EXPECT_THROW(task.Result(), CancelledError);
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(WorkerTest, WorkThatTakesTheTokenSeesAStopWhileItRuns) {
  CancellationSource source;
  std::promise<void> started;
  Task<int> task = RunOnWorker(
      executor, workers,
      [&started](std::stop_token token) -> int {
        started.set_value();
        while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
        throw CancelledError();
      },
      source.Token());
  started.get_future().wait();
  source.Cancel();
  ASSERT_TRUE(executor.RunUntil([&] { return task.Done(); }));
  EXPECT_THROW(task.Result(), CancelledError);
}

TEST(WorkerPoolTest, DestructionFinishesQueuedWorkThenJoins) {
  std::atomic<int> done = 0;
  {
    WorkerPool pool(1);
    // Twenty items of 100 us run on one thread; the destructor runs all of them before it joins,
    // so done reaches 20.
    for (int i = 0; i < 20; ++i) {
      pool.Post([&done] {
        std::this_thread::sleep_for(100us);
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace zm::core
