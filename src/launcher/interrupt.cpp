#include "launcher/interrupt.h"

#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace zm::app {
namespace {

// The stop sources of the live watches; the console's handler thread stops them all.
std::mutex& WatchesLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::stop_source*>& Watches() {
  static std::vector<std::stop_source*> watches;
  return watches;
}

// Runs on a thread the system makes for the event. Answering TRUE marks the key press as
// handled, so the process goes on and the steps see it only through their stop token.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard hold(WatchesLock());
  for (std::stop_source* source : Watches()) source->request_stop();
  return TRUE;
}

}  // namespace

void Interrupt::BlockInProcess() { ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE); }

InterruptWatch::InterruptWatch(std::stop_source source) : source_(std::move(source)) {
  std::lock_guard hold(WatchesLock());
  Watches().push_back(&source_);
}

InterruptWatch::~InterruptWatch() {
  std::lock_guard hold(WatchesLock());
  auto& watches = Watches();
  watches.erase(std::remove(watches.begin(), watches.end(), &source_), watches.end());
}

}  // namespace zm::app

#else

#include <pthread.h>
#include <signal.h>

#include "updates/common/threads.h"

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
  try {
    waiter_ = Threads::Start("watching for Ctrl+C", [this, set] {
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (closing_.load()) return;
        source_.request_stop();
      }
    });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

InterruptWatch::~InterruptWatch() {
  closing_.store(true);
  pthread_kill(waiter_.native_handle(), SIGINT);
  waiter_.join();
}

}  // namespace zm::app

#endif  // _WIN32
