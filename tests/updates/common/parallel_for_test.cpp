#include "updates/common/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "updates/common/errors.h"

namespace zm {
namespace {

using namespace std::chrono_literals;

// Counts the bodies running at once and the most seen.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void Enter() {
    int n = ++now;
    for (int seen = most.load(); n > seen && !most.compare_exchange_weak(seen, n);) {
    }
  }
  void Leave() { --now; }
};

// Blocks until the token is cancelled (or a generous limit passes), as a fetch in progress would.
bool WaitForStop(const std::stop_token& token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, token, 10s, [] { return false; });
  return token.stop_requested();
}

TEST(ParallelForTest, RunsEveryItemOnceWithinTheLimit) {
  struct Case {
    const char* intent;
    std::size_t count;
    int32_t limit;
    int expected_most;  // the concurrency that must be reached (and never passed)
  };
  const std::vector<Case> cases = {
      {"nothing to do", 0, 4, 0},
      {"one item on the calling thread", 1, 4, 1},
      {"more items than workers", 10, 3, 3},
      {"fewer items than workers start no idle threads", 3, 8, 3},
      {"a limit below 1 runs one at a time", 4, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    std::vector<std::atomic<int>> runs(c.count);
    Concurrency concurrency;
    // Each body stays until the expected concurrency has been seen once (or a generous limit
    // passes), so that a slow start of a worker cannot hide the overlap; a body beyond the limit
    // would still show as a higher count.
    std::mutex mutex;
    std::condition_variable reached;
    ParallelFor(c.count, c.limit, {}, [&](std::size_t index, std::stop_token) {
      concurrency.Enter();
      {
        std::unique_lock lock(mutex);
        reached.notify_all();
        reached.wait_for(lock, 10s, [&] { return concurrency.most.load() >= c.expected_most; });
      }
      ++runs[index];
      concurrency.Leave();
    });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
    EXPECT_EQ(concurrency.most.load(), c.expected_most);
  }
}

TEST(ParallelForTest, RangeOverloadPassesElementsInOrderWithOneWorker) {
  std::vector<int> items = {5, 6, 7, 8};
  std::vector<int> seen;
  ParallelFor(items, 1, {}, [&](int& item, std::stop_token) { seen.push_back(item); });
  EXPECT_EQ(seen, items);
}

TEST(ParallelForTest, FirstFailureStopsStartsCancelsTheRunningAndIsRethrownAfterThem) {
  constexpr std::size_t kCount = 40;
  constexpr int32_t kLimit = 4;
  std::atomic<int> started{0}, ended{0}, saw_cancel{0};
  std::vector<std::atomic<bool>> ran(kCount);
  try {
    ParallelFor(kCount, kLimit, {}, [&](std::size_t index, std::stop_token token) {
      ++started;
      ran[index] = true;
      if (index == 5) {
        std::this_thread::sleep_for(30ms);  // let the others be running when it fails
        ++ended;
        throw InvalidDataError("item five is bad");
      }
      if (index < 5) {
        ++ended;
        return;
      }
      if (WaitForStop(token)) ++saw_cancel;
      std::this_thread::sleep_for(10ms);  // ends a little after the failure
      ++ended;
      throw CancelledError();
    });
    FAIL() << "no exception";
  } catch (const InvalidDataError& error) {
    EXPECT_STREQ(error.what(), "item five is bad");
  }
  EXPECT_EQ(ended.load(), started.load()) << "returned before the running bodies ended";
  EXPECT_EQ(saw_cancel.load(), started.load() - 6);
  // Nothing past the items already taken when five failed: at most the limit's worth after it.
  for (std::size_t i = 5 + kLimit; i < kCount; ++i) EXPECT_FALSE(ran[i].load()) << "item " << i << " started";
}

TEST(ParallelForTest, CallerCancellationEndsWithCancelledError) {
  std::stop_source source;
  std::atomic<int> started{0};
  EXPECT_THROW(ParallelFor(100, 2, source.get_token(),
                           [&](std::size_t, std::stop_token token) {
                             if (++started == 2) source.request_stop();
                             WaitForStop(token);
                           }),
               CancelledError);
  EXPECT_LT(started.load(), 100);

  std::stop_source stopped;
  stopped.request_stop();
  bool ran = false;
  EXPECT_THROW(ParallelFor(3, 2, stopped.get_token(), [&](std::size_t, std::stop_token) { ran = true; }),
               CancelledError);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zm
