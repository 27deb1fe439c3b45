/*
 * Starts and watches child processes on Linux-like systems with posix_spawn, pidfds and poll, and
 * lists processes and replaces the image through /proc and execve. Spawn builds every child the
 * same way and returns a pid; Adopt wraps it with a pidfd. WaitFor and RunCaptured poll that
 * pidfd, or tick every 10 ms without one, beside a StopEvent eventfd that a stop_callback writes
 * to. Once waitpid has collected a child, its status is kept in status_. Release hands a child
 * that is still running to a detached reaping thread.
 */
#ifndef _WIN32

#include "updates/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "updates/common/errors.h"
#include "updates/common/threads.h"
#include "updates/platform/deadline.h"
#include "updates/platform/system_errors.h"

extern char** environ;

namespace zm {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so only one Fd ever closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor it is about to keep.
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Turns a stop request into a readable descriptor, so that poll can wait for it beside the
// child. Fd() is -1 when the token can never be stopped.
class StopEvent {
 public:
  // If stop is already requested, std::stop_callback runs Wake at once here; otherwise Wake runs
  // in the thread that requests the stop. Either way the eventfd turns readable. The counter is
  // never read, so it stays readable.
  explicit StopEvent(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) ThrowErrno("eventfd");
    fd_ = Fd(fd);
    callback_.emplace(stop, Wake{fd});
  }
  ~StopEvent() { callback_.reset(); }  // before the descriptor closes: the callback writes to it
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  int Get() const { return fd_.Get(); }

 private:
  struct Wake {
    int fd;
    // A failed write is ignored: it can only fail with a nonzero counter, which poll already sees
    // as readable.
    void operator()() const noexcept {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
    }
  };
  Fd fd_;
  std::optional<std::stop_callback<Wake>> callback_;
};

// Milliseconds until the deadline for poll, rounded up so that a wait never ends early.
int PollTimeout(Clock::time_point deadline) {
  // No deadline gives -1, which makes poll wait forever. With 1.2 ms left, ceil gives 2, never 1.
  if (deadline == Clock::time_point::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Builds environ with the given variables set over it. For example, PATH=/bin and HOME=/h with
// {HOME, /x} give PATH=/bin, HOME=/x.
std::vector<std::string> MergedEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    // Names compare exactly and case-sensitively against every set name.
    for (const auto& [setName, value] : set) replaced = replaced || setName == name;
    if (replaced) continue;
    result.emplace_back(text);
    // An entry without '=' is kept with an empty value: "FOO" becomes "FOO=".
    if (text.find('=') == std::string_view::npos) result.back() += '=';
  }
  // Set variables follow in the given order; a name given twice is appended twice.
  for (const auto& [name, value] : set) result.push_back(name + "=" + value);
  return result;
}

// Gives the null-terminated argv/envp form. The pointers point into strings, which must stay alive
// and unchanged until the spawn or execve call returns.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Owns the posix_spawn attribute objects for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

[[noreturn]] void ThrowStart(const ProcessStart& start, int error) {
  throw ProcessStartError(start.Executable.string() + ": " + std::strerror(error));
}

// Starts the child; outFd and errFd, when not -1, become its standard output and error.
int32_t Spawn(const ProcessStart& start, int outFd, int errFd) {
  SpawnSetup setup;
  int failed = 0;
  // Only the first nonzero error is kept, so the message names the first step that failed; later
  // steps still run.
  auto check = [&failed](int result) {
    if (result != 0 && failed == 0) failed = result;
  };
  // The chdir runs in the child before execution, so a relative Executable is found from
  // WorkingFolder.
  if (!start.WorkingFolder.empty())
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, start.WorkingFolder.c_str()));
  // dup2 clears close-on-exec on descriptor 1, so the O_CLOEXEC pipe end survives as output, while
  // the original is closed at exec.
  if (outFd >= 0) check(posix_spawn_file_actions_adddup2(&setup.actions, outFd, STDOUT_FILENO));
  if (errFd >= 0) check(posix_spawn_file_actions_adddup2(&setup.actions, errFd, STDERR_FILENO));
  // Descriptors opened without close-on-exec by any library of the launcher stop here too.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

  // The mask is emptied, and every signal that can take a disposition goes back to default;
  // SIGKILL and SIGSTOP cannot take one.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  check(posix_spawnattr_setsigmask(&setup.attributes, &none));
  check(posix_spawnattr_setsigdefault(&setup.attributes, &all));
  // A group of 0 gives the child a new group whose id is its own pid; KillTree signals that group
  // as -pid_.
  check(posix_spawnattr_setpgroup(&setup.attributes, 0));
  check(posix_spawnattr_setflags(&setup.attributes,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  // Any setup error throws before a process exists.
  if (failed != 0) ThrowStart(start, failed);

  std::vector<std::string> arguments;
  arguments.push_back(start.Executable.string());
  arguments.insert(arguments.end(), start.Arguments.begin(), start.Arguments.end());
  std::vector<std::string> environment = MergedEnvironment(start.Environment);
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);

  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is used as given, with no search along PATH.
  int result = ::posix_spawn(&pid, start.Executable.c_str(), &setup.actions, &setup.attributes,
                             argv.data(), envp.data());
  // posix_spawn returns an error number rather than setting errno, so that number goes into the
  // message.
  if (result != 0) ThrowStart(start, result);
  if (pid <= 0) throw ProcessStartError(start.Executable.string() + ": no process was started");
  return pid;
}

// Killed by SIGKILL (9) gives {137, 9}; exit(3) gives {3, 0}.
ExitStatus StatusOf(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{128 + WTERMSIG(status), WTERMSIG(status)};
  return ExitStatus{WEXITSTATUS(status), 0};
}

void Pipe(Fd& read, Fd& write) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of any other child started meanwhile; only the dup2 copies
  // reach this child.
  if (::pipe2(fds, O_CLOEXEC) != 0) ThrowErrno("pipe");
  read = Fd(fds[0]);
  write = Fd(fds[1]);
}

// The number that names an entry of /proc or /proc/self/fd; none for every other name.
std::optional<int32_t> ParseId(std::string_view text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  // from_chars accepts a leading '-', so "-1" parses and value < 0 drops it.
  if (text.empty() || error != std::errc() || at != end || value < 0) return std::nullopt;
  return value;
}

void MarkDescriptorsCloseOnExec() {
  // One call marks every descriptor from 3 up. If it fails, each entry of /proc/self/fd is marked
  // instead.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* folder = ::opendir("/proc/self/fd");  // opendir's own descriptor is close-on-exec
  if (folder == nullptr) return;
  while (dirent* entry = ::readdir(folder)) {
    std::optional<int32_t> fd = ParseId(entry->d_name);
    // fcntl errors are ignored; a listed descriptor may already be closed.
    if (fd && *fd >= 3) {
      int flags = ::fcntl(*fd, F_GETFD);
      if (flags >= 0) ::fcntl(*fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::closedir(folder);
}

}  // namespace

// -1, -1 leaves the child sharing the launcher's standard output and error.
ChildProcess ChildProcess::Start(const ProcessStart& start) { return Adopt(Spawn(start, -1, -1)); }

ChildProcess ChildProcess::Adopt(int32_t pid) {
  // Our own unreaped child cannot be replaced by another process under this id, so opening the
  // pidfd after the start is safe.
  // Called through syscall: the C library header of this release lacks C linkage.
  return ChildProcess(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() noexcept {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  // Only a child not yet collected needs handling. WNOHANG collects one that already ended and
  // returns 0 for one still running.
  if (pid_ > 0 && !status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      // Still running: someone has to collect its end, or it stays a zombie for the
      // launcher's whole life.
      pid_t pid = pid_;
      try {
        Threads::Start("collecting the end of a child process", [pid] {
          int ignored = 0;
          // Retries on EINTR, and ends once the child is collected or waitpid fails otherwise.
          while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (const OutOfResourcesError&) {
        // No thread to spare: the zombie is the lesser harm.
      }
    }
  }
  // The handle is empty afterwards; WaitFor on it throws InvalidOperationError.
  pid_ = -1;
  status_.reset();
}

void ChildProcess::Reap(int status) { status_ = StatusOf(status); }

std::optional<ExitStatus> ChildProcess::WaitFor(std::chrono::nanoseconds limit, std::stop_token stop) {
  if (status_) return status_;
  if (pid_ <= 0) throw InvalidOperationError("no process to wait for");
  Clock::time_point deadline = platform::DeadlineAfter(limit);
  StopEvent stopEvent(stop);
  for (;;) {
    int status = 0;
    // waitpid runs before the stop and deadline checks in every round, so a child that has ended
    // wins over a simultaneous stop.
    pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
      Reap(status);
      return status_;
    }
    // EINTR goes round again; other errors, such as ECHILD, throw.
    if (result < 0 && errno != EINTR) ThrowErrno("wait for process " + std::to_string(pid_));
    if (stop.stop_requested()) throw CancelledError();
    if (Clock::now() >= deadline) return std::nullopt;

    pollfd fds[2];
    nfds_t count = 0;
    // The pidfd turns readable when the child ends; poll only wakes the loop, and waitpid at the
    // top collects the child.
    if (pidfd_ >= 0) fds[count++] = pollfd{pidfd_, POLLIN, 0};
    if (stopEvent.Get() >= 0) fds[count++] = pollfd{stopEvent.Get(), POLLIN, 0};
    int timeout = PollTimeout(deadline);
    // Without a pidfd, the wait is capped at 10 ms: a 1 s limit checks about 100 times.
    if (pidfd_ < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
    // The poll result is otherwise unused, since the loop rechecks everything.
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) ThrowErrno("poll");
  }
}

ExitStatus ChildProcess::Wait(std::stop_token stop) {
  return *WaitFor(std::chrono::nanoseconds::max(), std::move(stop));
}

void ChildProcess::KillTree() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  // Only an uncollected child is signalled by id; after collection that id may belong to another
  // process.
  if (!status_) ::kill(pid_, SIGKILL);
}

namespace Processes {

CapturedRun RunCaptured(const ProcessStart& start, std::chrono::nanoseconds limit, std::stop_token stop) {
  // The deadline is taken first, so the limit covers the pipes and the start as well.
  Clock::time_point deadline = platform::DeadlineAfter(limit);
  Fd outRead, outWrite, errRead, errWrite;
  Pipe(outRead, outWrite);
  Pipe(errRead, errWrite);
  ChildProcess child = ChildProcess::Adopt(Spawn(start, outWrite.Get(), errWrite.Get()));
  // Only the child may hold the write ends, or the reads below never see their end.
  outWrite.Close();
  errWrite.Close();

  CapturedRun run;
  try {
    // Inside the try, so a failed eventfd still kills and collects the child.
    StopEvent stopEvent(stop);
    struct Stream {
      Fd* fd;
      std::string* text;
    } streams[2] = {{&outRead, &run.Output}, {&errRead, &run.Errors}};
    bool timedOut = false;
    std::vector<uint8_t> buffer(64 * 1024);
    // Runs until both pipes reach end-of-file, which needs every holder of a write end, including
    // descendants, to close it.
    while (outRead.Get() >= 0 || errRead.Get() >= 0) {
      if (stop.stop_requested()) throw CancelledError();
      if (Clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      // Two pipe slots plus the stop event. The event has no owner, so the read loop skips it, and
      // its wake only sends control back to the stop check.
      pollfd fds[3];
      Stream* owners[3] = {};
      nfds_t count = 0;
      for (Stream& stream : streams) {
        if (stream.fd->Get() < 0) continue;
        owners[count] = &stream;
        fds[count++] = pollfd{stream.fd->Get(), POLLIN, 0};
      }
      if (stopEvent.Get() >= 0) fds[count++] = pollfd{stopEvent.Get(), POLLIN, 0};
      if (::poll(fds, count, PollTimeout(deadline)) < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("poll");
      }
      for (nfds_t i = 0; i < count; ++i) {
        // revents also covers POLLHUP, where read returns 0 and the stream is closed.
        if (owners[i] == nullptr || fds[i].revents == 0) continue;
        // poll reported readiness, so this read does not block; each stream gets at most 64 KiB
        // per round.
        ssize_t n = ::read(owners[i]->fd->Get(), buffer.data(), buffer.size());
        if (n > 0) {
          owners[i]->text->append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
        } else if (n == 0) {
          owners[i]->fd->Close();
        } else if (errno != EINTR && errno != EAGAIN) {
          ThrowErrno("read the output of " + start.Executable.string());
        }
      }
    }
    // WaitFor collects an ended child before it looks at its deadline, so a finished child is
    // reported even with no time left.
    if (!timedOut) run.Exit = child.WaitFor(deadline - Clock::now(), stop);
    if (!run.Exit) {
      // No status means the limit ran out: the group is killed and the child collected without the
      // stop, so no zombie is left. The output read so far is kept.
      child.KillTree();
      child.Wait();
    }
  } catch (...) {
    // Every failure, CancelledError included, kills and collects the child. Errors from Wait are
    // swallowed, so the original exception is the one rethrown.
    child.KillTree();
    try {
      child.Wait();
    } catch (...) {
    }
    throw;
  }
  return run;
}

std::vector<int32_t> Ids() {
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) ThrowErrno("/proc");
  std::vector<int32_t> ids;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart.
    errno = 0;
    dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      int error = errno;
      ::closedir(folder);
      if (error != 0) ThrowErrno("/proc", error);
      return ids;
    }
    // DT_UNKNOWN is kept for filesystems that do not fill d_type; ParseId then drops names such as
    // "self".
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    if (std::optional<int32_t> id = ParseId(entry->d_name)) ids.push_back(*id);
  }
}

std::string ExecutableOf(int32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
  // cut. The buffer doubles, 256 to 512, and the read is tried again.
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) ThrowErrno(link);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::vector<std::string> EnvironmentWith(std::string_view name, std::string_view value) {
  return MergedEnvironment({{std::string(name), std::string(value)}});
}

int Replace(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment) {
  // execve drops unwritten buffers, so both C stdio and the C++ standard streams are flushed
  // first.
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  // Descriptors are marked rather than closed, so they stay usable if execve fails.
  MarkDescriptorsCloseOnExec();
  std::vector<std::string> argumentStrings;
  argumentStrings.push_back(executable.string());
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environmentStrings = environment;
  std::vector<char*> argv = Pointers(argumentStrings);
  std::vector<char*> envp = Pointers(environmentStrings);

  // The new image starts as a child would: the console blocks SIGINT on every thread for its
  // sigwait thread, and an ignored signal would otherwise stay ignored across execve. Both are
  // put back should execve return, since this process then carries on.
  sigset_t none;
  sigemptyset(&none);
  sigset_t kept;
  // The old mask is kept for the failure path.
  pthread_sigmask(SIG_SETMASK, &none, &kept);
  std::vector<int> ignored;
  for (int signal = 1; signal < NSIG; ++signal) {
    // SA_SIGINFO entries are skipped, because their handler shares storage with sa_handler. execve
    // itself resets caught signals, so only SIG_IGN needs changing.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_IGN)
      continue;
    struct sigaction reset = current;
    reset.sa_handler = SIG_DFL;
    // A signal is recorded only when its reset succeeded, so the restore touches only those.
    if (::sigaction(signal, &reset, nullptr) == 0) ignored.push_back(signal);
  }

  ::execve(executable.c_str(), argv.data(), envp.data());
  // errno is saved before the sigaction calls below can overwrite it.
  int error = errno;

  for (int signal : ignored) {
    struct sigaction restore {};
    ::sigaction(signal, nullptr, &restore);
    restore.sa_handler = SIG_IGN;
    ::sigaction(signal, &restore, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  return error;
}

}  // namespace Processes

}  // namespace zm

#endif  // !_WIN32
