// Ctrl+C in the console: SIGINT is blocked in every thread, and one thread of the run waits for
// it with sigwait and stops the run's stop source. The process therefore never dies of a
// Ctrl+C, and the steps see it only through their stop token. On Windows a console control
// handler marks the key press as handled and stops the sources of the live watches.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

namespace zm::app {

namespace Interrupt {
// Blocks SIGINT in the calling thread. Called on the main thread before any other thread
// starts, every later thread inherits the block.
void BlockInProcess();
}  // namespace Interrupt

// Owns the waiting thread from construction to destruction. Every SIGINT meant for the process
// in that time stops `source` (only the first has an effect). Not copyable; construct and
// destroy on one thread.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::stop_source source);
  // Wakes the waiting thread and joins it; SIGINT stays blocked.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::stop_source source_;
  std::atomic<bool> closing_{false};
  std::thread waiter_;
};

}  // namespace zm::app
