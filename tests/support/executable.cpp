/*
 * Writes shell scripts that tests start, and tells whether a process id still names a live
 * process. On POSIX the script is written through a raw descriptor, closed, then given mode 0755
 * again with chmod, because the mode passed to open is filtered by the umask. On Windows a process
 * counts as gone when it cannot be opened or no longer reports that it is active; on Linux, when
 * /proc has no stat for it or its state is zombie or dead.
 */
#include "support/executable.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zm::test {

#ifndef _WIN32
std::filesystem::path WriteShellScript(const std::filesystem::path& path, std::string_view body) {
  std::filesystem::create_directories(path.parent_path());
  std::string text = "#!/bin/sh\n" + std::string(body) + "\n";
  // O_CLOEXEC keeps this write descriptor out of any child forked meanwhile; a child that still
  // held it open would make starting the script fail with ETXTBSY.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  bool closed = ::close(fd) == 0;
  if (!written || !closed || ::chmod(path.c_str(), 0755) != 0)
    throw std::runtime_error("cannot write " + path.string());
  return path;
}

#endif

#ifdef _WIN32
bool ProcessGone(int pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return true;
  DWORD code = 0;
  // The exit code alone is not enough, since a process that really exited with the STILL_ACTIVE
  // value reports the same code; the zero-timeout wait tells the two apart.
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
                       ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return !running;
}
#else
bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The state follows the command name, which is in parentheses and may hold spaces.
  std::size_t close = line.rfind(')');
  // A line with no ')' or nothing two characters after it counts as gone; for "42 (my app) S 1
  // ...", close is at the ')' and line[close + 2] is 'S', so the process is live.
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

#endif

}  // namespace zm::test
