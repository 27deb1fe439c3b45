// Cancellation sources for the model: linked to other tokens, with an optional time limit.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace zm::core {

// Owns a std::stop_source. Stopping it runs the stop callbacks registered on its tokens
// synchronously on the stopping thread: Cancel's caller, the stopping parent's thread for a
// link, the timer thread for a time limit. A moved-from source may only be destroyed or
// assigned to.
class CancellationSource {
 public:
  CancellationSource() = default;
  // A source that stops as soon as any of `parents` stops (at once when one already has).
  // Stopping this source does not stop the parents.
  explicit CancellationSource(std::initializer_list<std::stop_token> parents);
  // Detaches from the parents and ends the time limit's thread, joining it (a stop running
  // on that thread right now finishes first). Does not stop the source: tokens handed out stay
  // as they are. Owner thread.
  ~CancellationSource();
  CancellationSource(CancellationSource&&) noexcept = default;
  CancellationSource& operator=(CancellationSource&&) noexcept = default;

  // Any thread. A second call changes nothing.
  void Cancel() { source_.request_stop(); }
  bool IsCancelled() const { return source_.stop_requested(); }
  std::stop_token Token() const { return source_.get_token(); }
  // The underlying stop source, sharing its state: stopping the copy after this object has been
  // destroyed is harmless, which suits a prompt's answer that may arrive after the work ended.
  std::stop_source Source() const { return source_; }

  // Stops the source once `delay` has passed, on a timer thread of this source's own. A later
  // call replaces the earlier limit (its thread is ended and joined). Nothing happens when the
  // source is already stopped. Owner thread.
  void CancelAfter(std::chrono::steady_clock::duration delay);

 private:
  struct RequestStop {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };

  std::stop_source source_;
  std::vector<std::unique_ptr<std::stop_callback<RequestStop>>> links_;
  std::jthread timer_;
};

}  // namespace zm::core
