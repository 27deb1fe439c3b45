/*
 * Exercises CancellationSource (plain, linked to parent tokens, and stopped by a time limit),
 * Delay tasks on a ManualExecutor whose clock moves only when AdvanceBy is called, and a poll
 * racing an answer built from both. A source hands out std::stop_token values: linked sources
 * follow their parents, Delay watches its token, and the race cancels a linked source to end its
 * poll. Tests drive time and queued work by hand with AdvanceBy and RunAll. Table cases name
 * themselves through SCOPED_TRACE.
 */
#include "launcher_core/tasks/cancellation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "launcher_core/tasks/delay.h"
#include "launcher_core/tasks/task.h"
#include "updates/common/errors.h"

namespace zm::core {
namespace {

using namespace std::chrono_literals;

// Rethrows the stored exception and reports whether it is an E; an exception of any other type
// gives false.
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

// ---- cancellation sources

TEST(CancellationSourceTest, LinkedSourceStopsWhenAnyParentStops) {
  struct Case {
    const char* intent;
    bool stop_first_before_link;
    int parent_to_stop;  // -1: none, else the index of the parent stopped after linking
    bool child_stopped;
  };
  const std::vector<Case> cases = {
      {"the first parent stops", false, 0, true},
      {"the second parent stops", false, 1, true},
      {"a parent that has already stopped stops the child at once", true, -1, true},
      {"no parent stops", false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    CancellationSource first, second;
    // Cancelling before the link checks that the child takes a parent's state at construction, not
    // only stops requested later.
    if (c.stop_first_before_link) first.Cancel();
    CancellationSource child({first.Token(), second.Token()});
    if (c.parent_to_stop == 0) first.Cancel();
    if (c.parent_to_stop == 1) second.Cancel();
    EXPECT_EQ(child.IsCancelled(), c.child_stopped);
  }
}

TEST(CancellationSourceTest, StoppingTheChildLeavesTheParentRunning) {
  CancellationSource parent;
  CancellationSource child({parent.Token()});
  child.Cancel();
  EXPECT_TRUE(child.IsCancelled());
  EXPECT_FALSE(parent.IsCancelled());
}

TEST(CancellationSourceTest, ParentStoppingAfterTheChildIsGoneIsHarmless) {
  CancellationSource parent;
  std::stop_source kept;
  {
    CancellationSource child({parent.Token()});
    // A copied std::stop_source shares the child's stop state, so kept outlives the child; the
    // parent's later Cancel must not reach it.
    kept = child.Source();
  }
  parent.Cancel();
  EXPECT_FALSE(kept.stop_requested()) << "the link ended with the child";
  kept.request_stop();  // an answer arriving after the work ended
  EXPECT_TRUE(kept.stop_requested());
}

TEST(CancellationSourceTest, TimeLimitStopsTheSourceOnTheTimerThread) {
  struct Case {
    const char* intent;
    std::optional<std::chrono::milliseconds> earlier;
    std::chrono::milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"a short limit", std::nullopt, 5ms},
      {"a later limit replaces a long one", std::chrono::hours(1), 5ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    CancellationSource source;
    std::promise<std::thread::id> stopped;
    // Stop callbacks run on the thread that requests the stop, so the recorded id tells which
    // thread CancelAfter stopped the source on.
    std::stop_callback note(source.Token(), [&] { stopped.set_value(std::this_thread::get_id()); });
    // In the second case an hour-long limit is armed first, so the stop can only come within 30 s
    // if the 5 ms limit takes its place.
    if (c.earlier) source.CancelAfter(*c.earlier);
    source.CancelAfter(c.limit);
    std::future<std::thread::id> on = stopped.get_future();
    ASSERT_EQ(on.wait_for(30s), std::future_status::ready);
    EXPECT_NE(on.get(), std::this_thread::get_id());
    EXPECT_TRUE(source.IsCancelled());
  }
}

TEST(CancellationSourceTest, DestroyingASourceEndsItsPendingLimitWithoutStopping) {
  std::stop_token token;
  {
    CancellationSource source;
    token = source.Token();
    // Leaving the scope must neither block for this hour nor request a stop on the shared token.
    source.CancelAfter(std::chrono::hours(1));
  }  // must not wait for the hour
  EXPECT_FALSE(token.stop_requested());
}

TEST(CancellationSourceTest, LimitCanDestroyItsOwnSourceFromTheStopCallback) {
  auto source = std::make_unique<CancellationSource>();
  // The callback waits until CancelAfter has returned: destroying the source while the caller is
  // still inside one of its calls would be the test's own use-after-free, however short the limit.
  std::promise<void> armed;
  std::shared_future<void> armed_done = armed.get_future().share();
  std::promise<void> destroyed;
  // The callback runs on the timer's thread and destroys the source from inside that source's own
  // stop request.
  std::stop_callback drop(source->Token(), [&] {
    armed_done.wait();
    source.reset();
    destroyed.set_value();
  });
  source->CancelAfter(1ms);
  armed.set_value();
  EXPECT_EQ(destroyed.get_future().wait_for(30s), std::future_status::ready);
}

// ---- delays

class DelayTest : public ::testing::Test {
 protected:
  ManualExecutor executor;
  ExecutorScope scope{executor};
};

TEST_F(DelayTest, EndsWhenItsTimeHasPassed) {
  // At 1999 ms the delay is still pending; the final millisecond makes it due exactly at 2 s.
  Task<void> delay = Delay(executor, 2s);
  executor.AdvanceBy(1999ms);
  EXPECT_FALSE(delay.Done());
  executor.AdvanceBy(1ms);
  ASSERT_TRUE(delay.Done());
  EXPECT_FALSE(delay.Failed());
}

Task<std::string> WaitThenSay(Task<void> delay) {
  try {
    co_await delay;
  } catch (const CancelledError&) {
    co_return "cancelled";
  }
  co_return "waited";
}

TEST_F(DelayTest, StoppedDelayEndsWithACancellationOnTheExecutor) {
  CancellationSource source;
  Task<std::string> waiter = WaitThenSay(Delay(executor, 2s, source.Token()));
  executor.AdvanceBy(1s);
  source.Cancel();
  EXPECT_FALSE(waiter.Done()) << "the cancellation is posted, not delivered inside Cancel";
  executor.RunAll();
  ASSERT_TRUE(waiter.Done());
  EXPECT_EQ(waiter.Result(), "cancelled");
  executor.AdvanceBy(5s);  // the timer falling due later changes nothing
  EXPECT_EQ(waiter.Result(), "cancelled");
}

TEST_F(DelayTest, DelayOnAStoppedTokenIsCancelledAtOnce) {
  CancellationSource source;
  source.Cancel();
  Task<void> delay = Delay(executor, 2s, source.Token());
  ASSERT_TRUE(delay.Done());
  EXPECT_TRUE(Is<CancelledError>(delay.Error()));
  // No timer is left registered for a delay that was cancelled before it started.
  EXPECT_EQ(executor.Timers(), 0u);
}

// The shape of the clients prompt: a poll every 2 s races the user's answer; whichever ends
// first decides, and a poll that lost is stopped and ends with a cancellation.
Task<void> PollUntilZero(IExecutor& executor, const int* running, std::stop_token token) {
  while (*running > 0) co_await Delay(executor, 2s, token);
}

// WhenAny yields the index of the task that ended first, so 1 means the poll. A poll that ended
// without failing means running reached zero. Otherwise the answer came first, or the poll failed
// because the model's cancellation reached linked through the link. In either case linked is
// cancelled and the poll is awaited so that it ends before linked goes out of scope. Only a
// CancelledError from the poll is swallowed before the answer is returned.
Task<std::string> AnswerOrPoll(IExecutor& executor, Task<std::string> answer, const int* running,
                               std::stop_token model) {
  CancellationSource linked({model});
  Task<void> poll = PollUntilZero(executor, running, linked.Token());
  std::size_t first = co_await WhenAny(answer, poll);
  if (first == 1 && !poll.Failed()) co_return "clients-closed";
  linked.Cancel();
  try {
    co_await poll;
  } catch (const CancelledError&) {
  }
  co_return co_await answer;
}

TEST(PollRaceTest, WhicheverEndsFirstDecides) {
  struct Case {
    const char* intent;
    std::chrono::milliseconds answer_at;  // 0: never answered
    std::chrono::milliseconds clients_close_at;
    bool close_model;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the user answers first", 1s, 10s, false, "wait"},
      {"the clients close first; found at the next poll", 0ms, 3s, false, "clients-closed"},
      {"the window closes: the answer says so", 0ms, 10s, true, "window-closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    ManualExecutor executor;
    ExecutorScope scope(executor);
    CancellationSource model;
    Completion<std::string> answer;
    int running = 2;
    Task<std::string> result = AnswerOrPoll(executor, answer.GetTask(), &running, model.Token());
    executor.PostAfter(c.clients_close_at, [&] { running = 0; });
    if (c.answer_at > 0ms) executor.PostAfter(c.answer_at, [&] { answer.TrySet("wait"); });
    if (c.close_model) {
      executor.PostAfter(500ms, [&] {
        model.Cancel();
        answer.TrySet("window-closed");
      });
    }
    // Five seconds cover the poll at 4 s, the latest any case needs.
    executor.AdvanceBy(5s);
    ASSERT_TRUE(result.Done());
    EXPECT_EQ(result.Result(), c.expected);
  }
}

}  // namespace
}  // namespace zm::core
