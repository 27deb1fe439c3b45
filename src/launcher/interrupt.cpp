#include "launcher/interrupt.h"

#include <pthread.h>
#include <signal.h>

namespace zm::app {
namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void Interrupt::BlockInProcess() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptWatch::InterruptWatch(std::stop_source source) : source_(std::move(source)) {
  // The waiter must hold SIGINT blocked even when its creator does not, or the wake-up signal
  // of the destructor would end the process.
  const sigset_t set = InterruptSet();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  waiter_ = std::thread([this, set] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (closing_.load()) return;
      source_.request_stop();
    }
  });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

InterruptWatch::~InterruptWatch() {
  closing_.store(true);
  pthread_kill(waiter_.native_handle(), SIGINT);
  waiter_.join();
}

}  // namespace zm::app
