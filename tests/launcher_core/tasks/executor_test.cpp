/*
 * Checks ManualExecutor: posted work sits in a queue until RunOne, RunAll or RunUntil runs it on
 * the calling thread, in posting order. Timers run when AdvanceBy moves the virtual clock past
 * their due time. While the executor runs a work item it is the CurrentExecutor, and ExecutorScope
 * sets and restores that value around a block.
 */
#include "launcher_core/tasks/executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zm::core {
namespace {

using namespace std::chrono_literals;

TEST(ManualExecutorTest, RunsWorkInPostingOrderAndWorkPostedMeanwhileAfterIt) {
  ManualExecutor executor;
  std::vector<std::string> order;
  executor.Post([&] {
    order.push_back("a");
    executor.Post([&] { order.push_back("c"); });
  });
  executor.Post([&] { order.push_back("b"); });
  EXPECT_TRUE(order.empty()) << "nothing runs inside Post";
  // The count of 3 includes "c", which is posted while RunAll is running: RunAll keeps going until
  // the queue is empty.
  EXPECT_EQ(executor.RunAll(), 3u);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(executor.RunOne());
}

TEST(ManualExecutorTest, TimersRunInDueOrderEachWithWhatItPosts) {
  ManualExecutor executor;
  std::vector<std::string> order;
  executor.PostAfter(2s, [&] { order.push_back("2s"); });
  executor.PostAfter(1s, [&] {
    order.push_back("1s");
    executor.Post([&] { order.push_back("posted by 1s"); });
    executor.PostAfter(500ms, [&] { order.push_back("1.5s"); });
  });
  executor.PostAfter(2s, [&] { order.push_back("2s, posted later"); });
  executor.PostAfter(3s, [&] { order.push_back("3s"); });

  executor.AdvanceBy(999ms);
  EXPECT_TRUE(order.empty());
  // The clock reaches 2 s. The 1.5 s timer, armed at 1 s, still runs before the 2 s timers, and
  // the two 2 s timers run in the order they were posted. Only the 3 s timer stays pending.
  executor.AdvanceBy(1001ms);
  EXPECT_EQ(order, (std::vector<std::string>{"1s", "posted by 1s", "1.5s", "2s", "2s, posted later"}));
  EXPECT_EQ(executor.Now(), 2s);
  EXPECT_EQ(executor.Timers(), 1u);
}

TEST(ManualExecutorTest, TheRunningExecutorIsCurrentAndScopesNest) {
  ManualExecutor outer, inner;
  EXPECT_EQ(CurrentExecutor(), nullptr);
  IExecutor* seen = nullptr;
  // While inner runs this item, inner is current even inside outer's scope.
  inner.Post([&] { seen = CurrentExecutor(); });
  {
    ExecutorScope scope(outer);
    EXPECT_EQ(CurrentExecutor(), &outer);
    inner.RunAll();
    EXPECT_EQ(CurrentExecutor(), &outer) << "restored after the work item";
  }
  EXPECT_EQ(seen, &inner);
  EXPECT_EQ(CurrentExecutor(), nullptr);
}

TEST(ManualExecutorTest, RunUntilWaitsForWorkPostedByOtherThreads) {
  ManualExecutor executor;
  std::vector<std::thread::id> ran_on;
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([&] {
      std::this_thread::sleep_for(1ms);
      executor.Post([&] { ran_on.push_back(std::this_thread::get_id()); });
    });
  }
  // Each of the four items is posted from another thread but runs on the thread calling RunUntil,
  // so only the test thread touches ran_on.
  EXPECT_TRUE(executor.RunUntil([&] { return ran_on.size() == 4; }));
  for (auto& poster : posters) poster.join();
  for (const auto& id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(ManualExecutorTest, RunUntilGivesUpAfterItsTimeout) {
  ManualExecutor executor;
  // The predicate is never true, so RunUntil returns false once 10 ms have passed.
  EXPECT_FALSE(executor.RunUntil([] { return false; }, 10ms));
}

}  // namespace
}  // namespace zm::core
