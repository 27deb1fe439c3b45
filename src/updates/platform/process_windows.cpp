#ifdef _WIN32

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>

#include "updates/common/errors.h"
#include "updates/common/threads.h"
#include "updates/platform/deadline.h"
#include "updates/platform/process.h"
#include "updates/platform/windows_text.h"

namespace zm {
namespace {

using Clock = std::chrono::steady_clock;

// A handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() { Close(); }
  HANDLE Get() const { return handle_; }
  HANDLE Release() { return std::exchange(handle_, nullptr); }
  void Close() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

[[noreturn]] void ThrowLast(const std::string& context, DWORD error = ::GetLastError()) {
  std::string message = context + ": " + Sys::MessageOf(error);
  if (error == ERROR_ACCESS_DENIED) throw AccessDeniedError(message);
  throw IoError(message);
}

// Turns a stop request into an event that the waits can wait for beside the child.
class StopEvent {
 public:
  explicit StopEvent(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    event_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (event_.Get() == nullptr) ThrowLast("an event for the stop");
    callback_.emplace(stop, Wake{event_.Get()});
  }
  ~StopEvent() { callback_.reset(); }  // before the event closes: the callback sets it
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  HANDLE Get() const { return event_.Get(); }

 private:
  struct Wake {
    HANDLE event;
    void operator()() const noexcept { ::SetEvent(event); }
  };
  Handle event_;
  std::optional<std::stop_callback<Wake>> callback_;
};

// Milliseconds until the deadline, rounded up so that a wait never ends early; INFINITE never
// comes out of a finite deadline.
DWORD WaitTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// One argument quoted so that the Microsoft C runtime's splitting gives it back unchanged:
// backslashes are literal except before a double quote, where each one must be doubled.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

std::wstring CommandLine(const ProcessStart& start) {
  std::wstring line;
  AppendQuoted(line, start.Executable.native());
  for (const std::string& argument : start.Arguments) {
    line += L' ';
    AppendQuoted(line, Sys::WideOf(argument));
  }
  return line;
}

// This process's environment as "name=value" texts, with the given variables set over it.
std::vector<std::wstring> MergedEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::wstring> names;
  for (const auto& [name, value] : set) names.push_back(Sys::WideOf(name));
  std::vector<std::wstring> result;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1) {
      std::wstring_view text(at);
      // Names are compared without regard to case on Windows; "=C:" style entries keep their
      // leading "=".
      std::size_t equals = text.find(L'=', 1);
      std::wstring_view name = text.substr(0, equals);
      bool replaced = false;
      for (const std::wstring& setName : names)
        replaced = replaced || ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), setName.data(),
                                                     static_cast<int>(setName.size()), TRUE) == CSTR_EQUAL;
      if (!replaced) result.emplace_back(text);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (std::size_t i = 0; i < set.size(); ++i) result.push_back(names[i] + L"=" + Sys::WideOf(set[i].second));
  return result;
}

std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& set) {
  std::wstring block;
  for (const std::wstring& entry : MergedEnvironment(set)) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

struct Started {
  int32_t pid;
  HANDLE process;
  HANDLE job;
};

// Starts the child suspended, puts it into a job of its own and lets it run. out and err, when
// given, become its standard output and error; otherwise it shares this process's.
Started Spawn(const ProcessStart& start, HANDLE out, HANDLE err, bool ownConsole) {
  HANDLE standard[3] = {::GetStdHandle(STD_INPUT_HANDLE), out ? out : ::GetStdHandle(STD_OUTPUT_HANDLE),
                        err ? err : ::GetStdHandle(STD_ERROR_HANDLE)};
  // Only the standard handles cross over, and only those that are real: a handle list names
  // exactly what the child inherits, whatever else this process holds inheritable.
  std::vector<HANDLE> inherited;
  for (HANDLE handle : standard) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherited.begin(), inherited.end(), handle) != inherited.end()) continue;
    if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) continue;
    inherited.push_back(handle);
  }

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) ThrowLast("process attributes");
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Cleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    ThrowLast("process attributes");

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = standard[0];
  info.StartupInfo.hStdOutput = standard[1];
  info.StartupInfo.hStdError = standard[2];
  info.lpAttributeList = attributes;

  std::wstring line = CommandLine(start);
  std::wstring environment = EnvironmentBlock(start.Environment);
  const std::wstring folder = start.WorkingFolder.empty() ? std::wstring() : start.WorkingFolder.native();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                CREATE_NEW_PROCESS_GROUP | (ownConsole ? 0 : CREATE_NO_WINDOW);
  PROCESS_INFORMATION process{};
  // The executable is named explicitly: no search along PATH, no shell, no file association.
  if (!::CreateProcessW(start.Executable.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                        flags, environment.data(), folder.empty() ? nullptr : folder.c_str(), &info.StartupInfo,
                        &process))
    throw ProcessStartError(start.Executable.string() + ": " + Sys::MessageOf(::GetLastError()));
  Handle thread(process.hThread);
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  // A job that refuses the child (an older system inside a job of its own) leaves the kill to
  // the child alone.
  if (job.Get() != nullptr && !::AssignProcessToJobObject(job.Get(), process.hProcess)) job.Close();
  ::ResumeThread(thread.Get());
  if (process.dwProcessId == 0) {
    ::CloseHandle(process.hProcess);
    throw ProcessStartError(start.Executable.string() + ": no process was started");
  }
  return Started{static_cast<int32_t>(process.dwProcessId), process.hProcess, job.Release()};
}

ExitStatus StatusOf(HANDLE process) {
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return ExitStatus{static_cast<int>(code), 0};
}

// A pipe whose read end stays here and whose write end the child inherits.
void Pipe(Handle& read, Handle& write) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) ThrowLast("pipe");
  read = Handle(r);
  write = Handle(w);
}

void ReadToEnd(HANDLE pipe, std::string& text) {
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) return;
    text.append(buffer, n);
  }
}

}  // namespace

ChildProcess ChildProcess::Start(const ProcessStart& start) {
  Started started = Spawn(start, nullptr, nullptr, true);
  return ChildProcess(started.pid, started.process, started.job);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    process_ = std::exchange(other.process_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() noexcept {
  // Closing the handles leaves the child running: the job is not set to kill on close.
  if (process_ != nullptr) ::CloseHandle(process_);
  if (job_ != nullptr) ::CloseHandle(job_);
  process_ = nullptr;
  job_ = nullptr;
  pid_ = -1;
  status_.reset();
}

std::optional<ExitStatus> ChildProcess::WaitFor(std::chrono::nanoseconds limit, std::stop_token stop) {
  if (status_) return status_;
  if (process_ == nullptr) throw InvalidOperationError("no process to wait for");
  Clock::time_point deadline = platform::DeadlineAfter(limit);
  StopEvent stopEvent(stop);
  for (;;) {
    HANDLE handles[2] = {process_, stopEvent.Get()};
    DWORD count = stopEvent.Get() != nullptr ? 2 : 1;
    DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, WaitTimeout(deadline));
    // The child's end wins over a stop that came at the same moment.
    if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
      status_ = StatusOf(process_);
      return status_;
    }
    if (result == WAIT_FAILED) ThrowLast("wait for process " + std::to_string(pid_));
    if (stop.stop_requested()) throw CancelledError();
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

ExitStatus ChildProcess::Wait(std::stop_token stop) {
  return *WaitFor(std::chrono::nanoseconds::max(), std::move(stop));
}

void ChildProcess::KillTree() {
  if (process_ == nullptr) return;
  if (job_ != nullptr) ::TerminateJobObject(job_, 1);
  if (!status_) ::TerminateProcess(process_, 1);
}

namespace Processes {

CapturedRun RunCaptured(const ProcessStart& start, std::chrono::nanoseconds limit, std::stop_token stop) {
  Clock::time_point deadline = platform::DeadlineAfter(limit);
  Handle outRead, outWrite, errRead, errWrite;
  Pipe(outRead, outWrite);
  Pipe(errRead, errWrite);
  Started started = Spawn(start, outWrite.Get(), errWrite.Get(), false);
  ChildProcess child(started.pid, started.process, started.job);
  // Only the child may hold the write ends, or the reads below never see their end.
  outWrite.Close();
  errWrite.Close();

  CapturedRun run;
  // Anonymous pipes have no waits of their own here: one thread reads each, and this thread
  // waits for the child. A killed child (and its job) closes the write ends, so both readers end.
  // A reader that cannot be started ends the run like any failure: the child is killed, so the
  // reader already started sees its end and is joined.
  std::thread errors;
  std::thread output;
  auto join = [&] {
    if (output.joinable()) output.join();
    if (errors.joinable()) errors.join();
  };
  try {
    errors = Threads::Start("reading the standard error of a child process",
                            [&] { ReadToEnd(errRead.Get(), run.Errors); });
    output = Threads::Start("reading the output of a child process", [&] { ReadToEnd(outRead.Get(), run.Output); });
    run.Exit = child.WaitFor(deadline - Clock::now(), stop);
    if (!run.Exit) {
      child.KillTree();
      child.Wait();
    }
  } catch (...) {
    child.KillTree();
    try {
      child.Wait();
    } catch (...) {
    }
    join();
    throw;
  }
  join();
  return run;
}

std::vector<int32_t> Ids() {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.Get() == nullptr) ThrowLast("the process list");
  std::vector<int32_t> ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snapshot.Get(), &entry)) {
    if (::GetLastError() == ERROR_NO_MORE_FILES) return ids;
    ThrowLast("the process list");
  }
  do ids.push_back(static_cast<int32_t>(entry.th32ProcessID));
  while (::Process32NextW(snapshot.Get(), &entry));
  return ids;
}

std::string ExecutableOf(int32_t pid) {
  const std::string context = "process " + std::to_string(pid);
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (process.Get() == nullptr) ThrowLast(context);
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(name.size());
    if (::QueryFullProcessImageNameW(process.Get(), 0, name.data(), &size)) {
      name.resize(size);
      return Sys::Utf8Of(name);
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || name.size() >= 32768) ThrowLast(context, error);
    name.resize(name.size() * 2);
  }
}

std::vector<std::string> EnvironmentWith(std::string_view name, std::string_view value) {
  std::vector<std::string> result;
  for (const std::wstring& entry : MergedEnvironment({{std::string(name), std::string(value)}}))
    result.push_back(Sys::Utf8Of(entry));
  return result;
}

int Replace(const std::filesystem::path&, const std::vector<std::string>&, const std::vector<std::string>&) {
  // Windows cannot run another image in this process; the caller starts a separate one.
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  return ENOSYS;
}

}  // namespace Processes

}  // namespace zm

#endif  // _WIN32
