#include "launcher_core/tasks/cancellation.h"

#include <condition_variable>
#include <mutex>

#include "updates/common/threads.h"

namespace zm::core {

CancellationSource::CancellationSource(std::initializer_list<std::stop_token> parents) {
  links_.reserve(parents.size());
  for (const std::stop_token& parent : parents) {
    links_.push_back(std::make_unique<std::stop_callback<RequestStop>>(parent, RequestStop{source_}));
  }
}

CancellationSource::~CancellationSource() {
  // A stop callback run by the limit itself may end up destroying this source; a thread cannot
  // join itself, and the timer holds nothing but its own copy of the stop source.
  if (timer_.joinable() && timer_.get_id() == std::this_thread::get_id()) timer_.detach();
}

void CancellationSource::CancelAfter(std::chrono::steady_clock::duration delay) {
  if (source_.stop_requested()) return;
  const auto deadline = std::chrono::steady_clock::now() + delay;
  auto wait = [target = source_, deadline](std::stop_token ended) mutable {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, ended, deadline, [] { return false; });
    if (!ended.stop_requested()) target.request_stop();
  };
  timer_ = Threads::Start<std::jthread>("stopping work after its time limit", std::move(wait));
}

}  // namespace zm::core
