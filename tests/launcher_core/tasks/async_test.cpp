#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launcher_core/tasks/task.h"
#include "updates/common/errors.h"

namespace zm::core {
namespace {

// Pumped by the test; current for the test body, so coroutines started here can wait.
class AsyncTest : public ::testing::Test {
 protected:
  ManualExecutor executor;
  ExecutorScope scope{executor};
};

std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

template <class E>
bool Is(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

Task<int> Increment(Task<int> value, int* started) {
  ++*started;
  int v = co_await value;
  co_return v + 1;
}

Task<int> Forward(Task<int> inner) { co_return co_await inner; }

TEST_F(AsyncTest, StartsAtOnceAndResumesOnlyWhenTheExecutorRuns) {
  Completion<int> source;
  int started = 0;
  Task<int> task = Increment(source.GetTask(), &started);
  EXPECT_EQ(started, 1) << "the body runs up to its first wait inside the call";
  EXPECT_FALSE(task.Done());

  EXPECT_TRUE(source.TrySet(41));
  EXPECT_FALSE(task.Done()) << "the waiter must not run inside TrySet";
  EXPECT_EQ(executor.Queued(), 1u);

  executor.RunAll();
  ASSERT_TRUE(task.Done());
  EXPECT_EQ(task.Result(), 42);
}

TEST_F(AsyncTest, AwaitingAFinishedTaskContinuesWithoutSuspending) {
  int started = 0;
  Task<int> task = Increment(FromResult(1), &started);
  EXPECT_TRUE(task.Done());
  EXPECT_EQ(task.Result(), 2);
  EXPECT_EQ(executor.Queued(), 0u);
}

TEST_F(AsyncTest, SecondCompletionIsIgnored) {
  enum class Action { Value7, Value8, Failure };
  struct Case {
    const char* intent;
    Action first;
    Action second;
  };
  const std::vector<Case> cases = {
      {"a second value keeps the first", Action::Value7, Action::Value8},
      {"a failure after a value keeps the value", Action::Value7, Action::Failure},
      {"a value after a failure keeps the failure", Action::Failure, Action::Value8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    Completion<int> completion;
    Task<int> waiter = Forward(completion.GetTask());
    auto apply = [&](Action action) {
      switch (action) {
        case Action::Value7:
          return completion.TrySet(7);
        case Action::Value8:
          return completion.TrySet(8);
        case Action::Failure:
          return completion.TrySetException(std::make_exception_ptr(IoError("late")));
      }
      return false;
    };
    EXPECT_TRUE(apply(c.first));
    EXPECT_FALSE(apply(c.second));
    executor.RunAll();
    ASSERT_TRUE(waiter.Done());
    if (c.first == Action::Failure) {
      EXPECT_THROW(waiter.Result(), IoError);
    } else {
      EXPECT_EQ(waiter.Result(), 7);
    }
    EXPECT_EQ(executor.Queued(), 0u) << "the waiter is resumed once";
  }
}

Task<int> FailBeforeWaiting() {
  throw IoError("disk gone");
  co_return 0;
}

Task<int> FailAfterWaiting(Task<void> gate) {
  co_await gate;
  throw IoError("disk gone");
  co_return 0;
}

Task<int> PassFailure(Task<void> gate) {
  co_await gate;
  co_return 0;
}

// Catches nothing: the failure has to travel through two awaits.
Task<std::string> Outer(Task<int> inner) {
  int v = co_await Forward(std::move(inner));
  co_return std::to_string(v);
}

TEST_F(AsyncTest, FailuresTravelThroughAwaitsWithTheirKind) {
  struct Case {
    const char* intent;
    Task<int> (*make)(Completion<void>&);
    bool fail_gate;
  };
  const std::vector<Case> cases = {
      {"thrown before the first wait: stored, the call itself does not throw",
       [](Completion<void>&) { return FailBeforeWaiting(); }, false},
      {"thrown after a resumption", [](Completion<void>& gate) { return FailAfterWaiting(gate.GetTask()); },
       false},
      {"set on the awaited completion", [](Completion<void>& gate) { return PassFailure(gate.GetTask()); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    Completion<void> gate;
    std::optional<Task<std::string>> outer;
    ASSERT_NO_THROW(outer.emplace(Outer(c.make(gate))));
    if (c.fail_gate) {
      gate.TrySetException(std::make_exception_ptr(IoError("disk gone")));
    } else {
      gate.TrySet();
    }
    executor.RunAll();
    ASSERT_TRUE(outer->Done());
    ASSERT_TRUE(outer->Failed());
    EXPECT_TRUE(Is<IoError>(outer->Error()));
    EXPECT_EQ(MessageOf(outer->Error()), "disk gone");
    EXPECT_THROW(outer->Result(), IoError);
  }
}

Task<std::unique_ptr<int>> MakeOwned(Task<void> gate) {
  co_await gate;
  co_return std::make_unique<int>(5);
}

Task<int> TakeOwned(Task<void> gate) {
  std::unique_ptr<int> owned = co_await MakeOwned(std::move(gate));
  co_return *owned;
}

TEST_F(AsyncTest, MoveOnlyResultsMoveThroughAnAwait) {
  Completion<void> gate;
  Task<int> task = TakeOwned(gate.GetTask());
  gate.TrySet();
  executor.RunAll();
  EXPECT_EQ(task.Result(), 5);
}

Task<void> Record(Task<int> value, std::vector<int>* seen) {
  seen->push_back(co_await value);
}

TEST_F(AsyncTest, EveryAwaiterOfOneTaskResumes) {
  Completion<int> source;
  std::vector<int> seen;
  Task<void> first = Record(source.GetTask(), &seen);
  Task<void> second = Record(source.GetTask(), &seen);
  source.TrySet(3);
  executor.RunAll();
  EXPECT_EQ(seen, (std::vector<int>{3, 3}));
  EXPECT_TRUE(first.Done() && second.Done());
}

Task<void> NoteThread(Task<void> gate, std::thread::id* resumed_on) {
  co_await gate;
  *resumed_on = std::this_thread::get_id();
}

TEST_F(AsyncTest, CompletionFromAnotherThreadResumesTheWaiterOnTheExecutor) {
  Completion<void> gate;
  std::thread::id resumed_on;
  Task<void> task = NoteThread(gate.GetTask(), &resumed_on);
  std::thread other([gate] { gate.TrySet(); });
  const std::thread::id other_id = other.get_id();
  other.join();
  ASSERT_TRUE(executor.RunUntil([&] { return task.Done(); }));
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_NE(resumed_on, other_id);
}

TEST(AsyncWithoutExecutorTest, WaitingOnAThreadWithoutAnExecutorFailsTheTask) {
  Completion<int> source;
  int started = 0;
  Task<int> task = Increment(source.GetTask(), &started);
  ASSERT_TRUE(task.Done());
  EXPECT_THROW(task.Result(), InvalidOperationError);
}

// ---- whichever ends first

Task<int> EndAfter(Task<void> gate, int value, bool fail) {
  co_await gate;
  if (fail) throw IoError("side failed");
  co_return value;
}

TEST_F(AsyncTest, WhenAnyReportsTheSideThatEndedFirstAndLeavesTheOtherRunning) {
  enum class Step { OpenA, OpenB, FailA, FailB };
  struct Case {
    const char* intent;
    std::vector<Step> before;  // steps taken before WhenAny is called
    std::vector<Step> after;   // steps taken after, one RunAll each
    std::size_t winner;
  };
  const std::vector<Case> cases = {
      {"a ends first", {}, {Step::OpenA, Step::OpenB}, 0},
      {"b ends first", {}, {Step::OpenB, Step::OpenA}, 1},
      {"a failure counts as an end", {}, {Step::FailB, Step::OpenA}, 1},
      {"b already over at the call", {Step::OpenB}, {Step::OpenA}, 1},
      {"both already over: a", {Step::OpenB, Step::OpenA}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    Completion<void> gate_a, gate_b;
    bool fail_a = false, fail_b = false;
    for (const auto& steps : {c.before, c.after}) {
      for (Step s : steps) {
        fail_a = fail_a || s == Step::FailA;
        fail_b = fail_b || s == Step::FailB;
      }
    }
    Task<int> a = EndAfter(gate_a.GetTask(), 1, fail_a);
    Task<int> b = EndAfter(gate_b.GetTask(), 2, fail_b);
    auto take = [&](Step s) {
      (s == Step::OpenA || s == Step::FailA ? gate_a : gate_b).TrySet();
      executor.RunAll();
    };
    for (Step s : c.before) take(s);
    Task<std::size_t> first = WhenAny(a, b);
    if (!c.after.empty()) {
      EXPECT_EQ(first.Done(), !c.before.empty());
      take(c.after.front());
    }
    ASSERT_TRUE(first.Done());
    EXPECT_EQ(first.Result(), c.winner);
    for (std::size_t i = 1; i < c.after.size(); ++i) take(c.after[i]);
    ASSERT_TRUE(a.Done() && b.Done()) << "the loser runs on to its own end";
    EXPECT_EQ(first.Result(), c.winner) << "a later end changes nothing";
    if (!fail_a) {
      EXPECT_EQ(a.Result(), 1);
    }
    if (!fail_b) {
      EXPECT_EQ(b.Result(), 2);
    }
  }
}

// ---- fire and forget

Task<void> EndWith(Task<void> gate, std::exception_ptr error) {
  co_await gate;
  if (error) std::rethrow_exception(error);
}

TEST_F(AsyncTest, FireAndForgetLogsFailuresOnly) {
  struct Case {
    const char* intent;
    std::exception_ptr error;
    bool ended_before;  // the task is over before it is handed over
    bool log_throws;
    int expected_logs;
  };
  const std::vector<Case> cases = {
      {"success is silent", nullptr, false, false, 0},
      {"a failure is logged once", std::make_exception_ptr(IoError("broken")), false, false, 1},
      {"a cancellation is no failure", std::make_exception_ptr(CancelledError()), false, false, 0},
      {"a task that has already failed is logged at once", std::make_exception_ptr(IoError("broken")), true,
       false, 1},
      {"a throwing log is swallowed", std::make_exception_ptr(std::logic_error("broken")), false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    Completion<void> gate;
    int logs = 0;
    std::string logged;
    FailureLog log = [&](std::exception_ptr error) {
      ++logs;
      logged = MessageOf(error);
      if (c.log_throws) throw std::runtime_error("log failed");
    };
    {
      Task<void> task = EndWith(gate.GetTask(), c.error);
      if (c.ended_before) {
        gate.TrySet();
        executor.RunAll();
      }
      FireAndForget(std::move(task), log);
    }  // the caller keeps no handle
    gate.TrySet();
    executor.RunAll();
    EXPECT_EQ(logs, c.expected_logs);
    if (c.expected_logs > 0) {
      EXPECT_EQ(logged, "broken");
    }
  }
}

// ---- lifetime

// Counts the coroutine frames that are alive and how many got past their wait.
struct Frames {
  int alive = 0;
  int finished = 0;
};

struct Alive {
  explicit Alive(Frames* f) : frames(f) { ++frames->alive; }
  ~Alive() { --frames->alive; }
  Frames* frames;
};

Task<int> Tracked(Task<int> value, Frames* frames) {
  Alive alive(frames);
  int v = co_await value;
  ++frames->finished;
  co_return v;
}

Task<int> TrackedOuter(Task<int> value, Frames* frames) {
  Alive alive(frames);
  int v = co_await Tracked(std::move(value), frames);
  ++frames->finished;
  co_return v;
}

TEST_F(AsyncTest, DroppedTaskRunsOnToItsEndAndFreesItself) {
  Frames frames;
  Completion<int> source;
  { Task<int> dropped = TrackedOuter(source.GetTask(), &frames); }
  EXPECT_EQ(frames.alive, 2);
  source.TrySet(1);
  executor.RunAll();
  EXPECT_EQ(frames.finished, 2);
  EXPECT_EQ(frames.alive, 0);
}

TEST_F(AsyncTest, CompletionDroppedUnsetDestroysTheWaitingChain) {
  Frames frames;
  std::optional<Completion<int>> source(std::in_place);
  Task<int> outer = TrackedOuter(source->GetTask(), &frames);
  EXPECT_EQ(frames.alive, 2);
  source.reset();
  EXPECT_EQ(frames.alive, 0) << "both frames are destroyed, inner first";
  EXPECT_EQ(frames.finished, 0) << "nothing after a wait runs";
  ASSERT_TRUE(outer.Done());
  EXPECT_THROW(outer.Result(), InvalidOperationError);
  EXPECT_EQ(executor.Queued(), 0u);

  int started = 0;
  Task<int> late = Increment(outer, &started);
  EXPECT_THROW(late.Result(), InvalidOperationError) << "awaiting an abandoned task fails at once";
}

TEST(AsyncLifetimeTest, ExecutorDestroyedWithAResumptionQueuedDestroysTheFrame) {
  Frames frames;
  Completion<int> source;
  Task<int> task;
  {
    ManualExecutor executor;
    ExecutorScope scope(executor);
    task = TrackedOuter(source.GetTask(), &frames);
    source.TrySet(1);
    EXPECT_EQ(executor.Queued(), 1u);
  }
  EXPECT_EQ(frames.alive, 0);
  EXPECT_EQ(frames.finished, 0);
  ASSERT_TRUE(task.Done());
  EXPECT_THROW(task.Result(), InvalidOperationError);
}

TEST_F(AsyncTest, WhenAnyOverAnAbandonedSideWaitsForTheOther) {
  std::optional<Completion<int>> abandoned(std::in_place);
  Completion<int> other;
  Task<int> a = Forward(abandoned->GetTask());
  Task<int> b = Forward(other.GetTask());
  Task<std::size_t> first = WhenAny(a, b);
  abandoned.reset();
  EXPECT_FALSE(first.Done());
  other.TrySet(2);
  executor.RunAll();
  ASSERT_TRUE(first.Done());
  EXPECT_EQ(first.Result(), 1u);
}

}  // namespace
}  // namespace zm::core
