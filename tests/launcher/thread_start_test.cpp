// Each of the launcher's threads that the system will not start says which thread it was: the
// line names what the thread was for, not only "Resource temporarily unavailable". The system
// is made to refuse every new thread by a default stack size that no address space holds.

#include <gtest/gtest.h>

#ifdef __linux__
#include <pthread.h>
#endif

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "launcher/headless.h"
#include "launcher/interrupt.h"
#include "launcher_core/tasks/cancellation.h"
#include "launcher_core/tasks/worker_pool.h"
#include "support/folder_source.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/common/parallel_for.h"
#include "updates/installer/installer.h"
#include "updates/network/fallback_source.h"

namespace zm {
namespace {

#ifdef __linux__
// While it lives, no thread of this process can be started.
class NoThreadStarts {
 public:
  NoThreadStarts() {
    pthread_getattr_default_np(&before_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoThreadStarts() {
    pthread_setattr_default_np(&before_);
    pthread_attr_destroy(&before_);
  }
  NoThreadStarts(const NoThreadStarts&) = delete;
  NoThreadStarts& operator=(const NoThreadStarts&) = delete;

 private:
  pthread_attr_t before_;
};
#endif

TEST(ThreadStartTest, AThreadThatCannotStartIsNamedInTheLine) {
#ifndef __linux__
  GTEST_SKIP() << "the default thread attributes can be changed on Linux only";
#else
  test::TempFolder temp;
  struct Case {
    const char* thread;  // the line's name of it
    std::function<void()> start;
  };
  const std::vector<Case> cases = {
      {"the time limit of the saved address",
       [&] {
         auto empty = std::make_shared<test::FolderSource>(temp.Path());
         Installer installer(std::make_shared<FallbackSource>(empty, empty), "linux-x64");
         installer.ReadChannelAsync({});
       }},
      {"work on several files at once", [] { ParallelFor(8, 4, {}, [](std::size_t, std::stop_token) {}); }},
      {"stopping work after its time limit", [] { core::CancellationSource({}).CancelAfter(std::chrono::hours(1)); }},
      {"the launcher's background work", [] { core::WorkerPool pool(2); }},
      {"watching for Ctrl+C", [] { app::InterruptWatch watch{std::stop_source()}; }},
      {"the progress lines", [] { app::Headless::ProgressPrinter printer([](const std::string&) {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    NoThreadStarts refused;
    try {
      c.start();
      ADD_FAILURE() << "a thread started";
    } catch (const OutOfResourcesError& error) {
      EXPECT_EQ(error.Message(), std::string("cannot start a thread for ") + c.thread +
                                     ": Resource temporarily unavailable");
    }
  }
  // And threads start again once the system lets them.
  bool ran = false;
  core::WorkerPool(1);
  ParallelFor(2, 2, {}, [&](std::size_t i, std::stop_token) {
    if (i == 1) ran = true;
  });
  EXPECT_TRUE(ran);
#endif
}

}  // namespace
}  // namespace zm
