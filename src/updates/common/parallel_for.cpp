/*
 * Hands out indexes through one atomic counter to the calling thread and up to limit-1 started
 * threads. A private stop source, linked to the caller's token, gives the bodies their token and
 * lets the first failure halt the rest. That failure is kept under a mutex and rethrown only after
 * every worker has joined.
 */
#include "updates/common/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "updates/common/errors.h"
#include "updates/common/threads.h"

namespace zm {

void ParallelFor(std::size_t count, int32_t limit, std::stop_token token,
                 const std::function<void(std::size_t, std::stop_token)>& body) {
  // With nothing to run, a token that has already fired still ends in CancelledError.
  if (count == 0) {
    if (token.stop_requested()) throw CancelledError();
    return;
  }
  std::stop_source inner;
  std::stop_callback forward(token, [&inner] { inner.request_stop(); });
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::exception_ptr first;

  auto work = [&] {
    for (;;) {
      if (inner.stop_requested()) return;
      const std::size_t index = next.fetch_add(1);
      if (index >= count) return;
      try {
        body(index, inner.get_token());
      } catch (...) {
        {
          std::lock_guard lock(mutex);
          if (!first) first = std::current_exception();
        }
        inner.request_stop();
        return;
      }
    }
  };

  const auto workers = static_cast<std::size_t>(std::max<int32_t>(limit, 1));
  {
    std::vector<std::jthread> threads;
    // The extra threads number one less than min(workers, count), so a count of 3 with a limit of
    // 8 starts 2 threads and the caller works as the third.
    const std::size_t extra = std::min(workers, count) - 1;
    threads.reserve(extra);
    try {
      for (std::size_t i = 0; i < extra; ++i)
        threads.push_back(Threads::Start<std::jthread>("work on several files at once", work));
    } catch (...) {
      // A thread that could not start: let the started ones end before reporting it.
      inner.request_stop();
      throw;
    }
    // The threads join at the end of this scope, so none of them still writes first when it is
    // read below.
    work();
  }  // joins the other workers
  if (first) std::rethrow_exception(first);
  // After every index was handed out, a late stop is not reported as cancellation; the loop then
  // fails only if a body threw.
  if (token.stop_requested() && next.load() < count) throw CancelledError();
}

}  // namespace zm
