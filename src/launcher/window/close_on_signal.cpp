/*
 * Turns SIGTERM and SIGINT into a call on the UI thread through a pipe. The handler writes a byte,
 * a QSocketNotifier on the read end wakes the event loop, and the slot drains the pipe and calls
 * close. The file-scope pipe and saved state are shared by the handler and the object, which is
 * why only one may exist.
 */
#include "launcher/window/close_on_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zm::app {
namespace {

int wake_pipe[2] = {-1, -1};
struct sigaction previous_term {};
struct sigaction previous_int {};
sigset_t previous_mask;

void OnSignal(int) {
  // write can change errno, and the interrupted code may be about to read it.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] ssize_t written = ::write(wake_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

CloseOnSignal::CloseOnSignal(std::function<void()> close) : close_(std::move(close)) {
  // With non-blocking ends, the handler never stalls on a full pipe, and the draining read fails
  // instead of waiting once the pipe is empty.
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  notifier_ = std::make_unique<QSocketNotifier>(wake_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    char buffer[64];
    // Reading every byte makes several quick signals cause one close, and leaves nothing for the
    // notifier to report again.
    while (::read(wake_pipe[0], buffer, sizeof buffer) > 0) {
    }
    if (close_) close_();
  });

  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  // System calls that the signal interrupts resume rather than fail with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previous_term);
  ::sigaction(SIGINT, &action, &previous_int);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &interrupt, &previous_mask);
}

CloseOnSignal::~CloseOnSignal() {
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
  ::sigaction(SIGINT, &previous_int, nullptr);
  // The notifier watches the read end, so it goes before that descriptor is closed.
  notifier_.reset();
  // A handler still running elsewhere then writes to no descriptor rather than a reused one.
  const int read_end = std::exchange(wake_pipe[0], -1);
  const int write_end = std::exchange(wake_pipe[1], -1);
  ::close(read_end);
  ::close(write_end);
}

}  // namespace zm::app
