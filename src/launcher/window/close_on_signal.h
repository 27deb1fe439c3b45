// SIGTERM, and SIGINT (Ctrl+C in the terminal that started the window), close the window the way
// its close button does: the closing handler runs, the model's work is cancelled, an apply or a
// rollback finishes, and the process ends with 0.
#pragma once

#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace zm::app {

// One at a time per process. Construct and destroy on the UI thread, which must be the main
// thread (it unblocks SIGINT there; the console keeps it blocked for its own waiting thread).
// The signal handler only writes a byte to a pipe; `close` runs on the UI thread from the event
// loop. The previous dispositions and signal mask are restored by the destructor.
class CloseOnSignal {
 public:
  explicit CloseOnSignal(std::function<void()> close);
  ~CloseOnSignal();
  CloseOnSignal(const CloseOnSignal&) = delete;
  CloseOnSignal& operator=(const CloseOnSignal&) = delete;

 private:
  std::function<void()> close_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace zm::app
