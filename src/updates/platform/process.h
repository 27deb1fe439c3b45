// Child processes and process replacement.
//
// Every child starts without a shell, in a process group of its own (so that it can be killed
// together with what it started), with the default signal mask and dispositions, and with no
// descriptor of the launcher beyond the three standard streams. A child in its own group is not
// the terminal's foreground group: Ctrl+C in the terminal does not reach it.
//
// On Windows the group is a job object and a new console process group, the command line is
// quoted as the Microsoft C runtime splits it, only the standard handles are inherited, and
// there is no process replacement: Replace returns at once and the caller starts a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zm {

// What to start. An empty working folder keeps the launcher's own.
struct ProcessStart {
  std::filesystem::path Executable;
  std::vector<std::string> Arguments;  // after the program name, which is Executable
  std::filesystem::path WorkingFolder;
  // Set over the launcher's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> Environment;
};

// How a child ended: its exit code, or the signal that ended it, in which case Code is
// 128 + Signal as a shell reports it.
struct ExitStatus {
  int Code = 0;
  int Signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

namespace Processes {
struct CapturedRun;
CapturedRun RunCaptured(const ProcessStart& start, std::chrono::nanoseconds limit, std::stop_token stop);
}  // namespace Processes

// The handle of one started child. Move-only; one thread at a time.
//
// Destroying the handle releases it without touching the child: a child that is still running
// keeps running and is reaped by a background thread when it ends.
class ChildProcess {
 public:
  // Starts the child. Throws ProcessStartError when the executable is missing, cannot be run,
  // or the system starts no process. Blocks only for the start itself. Reads the environment:
  // no other thread may change it meanwhile.
  static ChildProcess Start(const ProcessStart& start);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int32_t Pid() const { return pid_; }

  // Blocks until the child ends (its status), the limit runs out (none) or stop is requested
  // (CancelledError). An end that is already known is returned at once; a child that ends and
  // a stop at the same moment give the status.
  std::optional<ExitStatus> WaitFor(std::chrono::nanoseconds limit, std::stop_token stop = {});
  // Blocks until the child ends, or throws CancelledError when stop is requested.
  ExitStatus Wait(std::stop_token stop = {});

  // Sends SIGKILL to the child's process group and to the child; does not wait. After the
  // child was waited for, only what is left of its group is signalled.
  void KillTree();

 private:
  friend Processes::CapturedRun Processes::RunCaptured(const ProcessStart&, std::chrono::nanoseconds,
                                                       std::stop_token);
  void Release() noexcept;

  int32_t pid_ = -1;
#ifdef _WIN32
  ChildProcess(int32_t pid, void* process, void* job) : pid_(pid), process_(process), job_(job) {}
  void* process_ = nullptr;  // the process handle
  void* job_ = nullptr;      // the job that holds the child and what it starts; none when refused
#else
  static ChildProcess Adopt(int32_t pid);
  ChildProcess(int32_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void Reap(int status);
  int pidfd_ = -1;  // -1 where the kernel has no pidfd: the wait then polls
#endif
  std::optional<ExitStatus> status_;
};

namespace Processes {

// What a child with redirected output wrote, and how it ended (none: killed at the limit).
struct CapturedRun {
  std::optional<ExitStatus> Exit;
  std::string Output;
  std::string Errors;
};

// Starts a child whose standard output and standard error are pipes, reads both to their ends
// at once (no deadlock whatever the order the child writes in) and waits for its end. When the
// limit runs out first, the child and its process group are killed and Exit is none; what was
// read so far is kept. A stop kills them too and throws CancelledError. Throws
// ProcessStartError as ChildProcess::Start does, IoError for a failed pipe or read. Blocks for
// up to the limit; the calling thread does all the reading.
CapturedRun RunCaptured(const ProcessStart& start, std::chrono::nanoseconds limit,
                        std::stop_token stop = {});

// The ids of the processes the system lists under /proc (Windows: in a process snapshot), in
// its order. Throws IoError when they cannot be listed.
std::vector<int32_t> Ids();

// The target of /proc/<pid>/exe as the kernel reports it (Windows: the full image name), empty
// for a process without one. Throws IoError, or AccessDeniedError for another user's process.
std::string ExecutableOf(int32_t pid);

// A copy of this process's environment as "name=value" strings, with name set to value
// (replacing a variable of that name). Reads the environment: no other thread may change it
// meanwhile.
std::vector<std::string> EnvironmentWith(std::string_view name, std::string_view value);

// Replaces this process's image with execve(executable, [executable, arguments...],
// environment). Standard output and standard error are flushed and every descriptor from 3 up
// is marked close-on-exec first; the calling thread's signal mask is emptied and every ignored
// signal is set to its default just before execve, so that the new image starts as a child
// does. Returns only when execve failed, with its error number; the mask and the ignored
// signals are then put back, while the descriptors stay marked, which only affects later
// starts. Signal dispositions are process-wide: another thread that receives a signal ignored
// here during the call sees its default action.
int Replace(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment);

}  // namespace Processes

}  // namespace zm
