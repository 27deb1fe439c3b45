// launcher.log: time-stamped lines of window mode, kept to about one MiB with one older file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zm::core {

// A moment as the user's clock shows it: the UTC time and the local offset from UTC then.
struct LocalTime {
  std::chrono::sys_time<std::chrono::milliseconds> utc;
  std::chrono::minutes offset{0};

  // The system clock and the time zone of the process (localtime_r).
  static LocalTime Now();
};

// Write may be called from any number of threads at once: each line is appended whole, and the
// size test with its rotation is one step with the append under the file's own lock. The lines
// of two calls made at nearly the same moment may land in either order (the time is read before
// the lock). The file is opened per line, so nothing stays open between calls.
class LogFile {
 public:
  static constexpr int64_t DefaultLimit = 1048576;

  // path: the log file; a file longer than limit bytes is moved to "<path>.1" (replacing it)
  // before the next line. clock: where the time stamps come from (tests fix it).
  explicit LogFile(std::filesystem::path path, int64_t limit = DefaultLimit,
                   std::function<LocalTime()> clock = &LocalTime::Now);

  const std::filesystem::path& Path() const { return path_; }

  // Appends "{yyyy-MM-dd HH:mm:ss.fff zzz} {text}\n". Blocks on the file system; a line that
  // cannot be written (I/O or permission failure) is dropped without a word.
  void Write(std::string_view text);

  // The time stamp of a line: local date and time to the millisecond (truncated), then the
  // offset as a sign, hours and minutes ("2025-03-07 09:05:01.042 +01:00"), ASCII digits only.
  static std::string Stamp(const LocalTime& time);

 private:
  std::filesystem::path path_;
  std::filesystem::path rotated_;
  int64_t limit_;
  std::function<LocalTime()> clock_;
  std::mutex lock_;
};

}  // namespace zm::core
