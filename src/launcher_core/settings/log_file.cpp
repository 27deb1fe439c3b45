/*
 * Appends lines to a log file, each prefixed with the local time and its UTC offset, and moves the
 * file aside to <path>.1 once it is larger than the limit. The clock is injected so that Stamp's
 * input can be fixed. A mutex makes rotation and append one step across threads, and write
 * failures are dropped.
 */
#include "launcher_core/settings/log_file.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "updates/common/bytes.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/platform/files.h"

namespace zm::core {
namespace {

// Zero-pads to the width: 7 with width 3 gives "007".
void Digits(std::string& out, long long value, int width) {
  char buffer[24];
  int length = std::snprintf(buffer, sizeof buffer, "%0*lld", width, value);
  out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

LocalTime LocalTime::Now() {
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  time_t seconds = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  // The offset stays zero if the local conversion fails, so the stamp then shows UTC with +00:00.
  LocalTime result{now, std::chrono::minutes(0)};
#ifdef _WIN32
  // The C library of Windows keeps no offset in its struct tm: the local time read as UTC
  // less the time itself is the offset.
  if (::localtime_s(&local, &seconds) == 0) {
    // At UTC+2 the local fields read as UTC are 7200 s ahead, giving an offset of 120 minutes.
    result.offset = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::seconds(::_mkgmtime(&local) - seconds));
  }
#else
  if (::localtime_r(&seconds, &local) != nullptr) {
    result.offset = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::seconds(local.tm_gmtoff));
  }
#endif
  return result;
}

std::string LogFile::Stamp(const LocalTime& time) {
  using namespace std::chrono;
  // Adding the offset turns the UTC instant into local wall-clock time, which is then split into a
  // date and a time of day.
  const sys_time<milliseconds> local = time.utc + time.offset;
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const milliseconds in_day = local - day;
  const hh_mm_ss<milliseconds> clock(in_day);

  std::string out;
  out.reserve(29);
  Digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  Digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  Digits(out, static_cast<unsigned>(date.day()), 2);
  out += ' ';
  Digits(out, clock.hours().count(), 2);
  out += ':';
  Digits(out, clock.minutes().count(), 2);
  out += ':';
  Digits(out, clock.seconds().count(), 2);
  out += '.';
  Digits(out, clock.subseconds().count(), 3);
  out += ' ';
  // The offset is in minutes: -330 prints as -05:30.
  const long long offset = time.offset.count();
  out += offset < 0 ? '-' : '+';
  Digits(out, std::llabs(offset) / 60, 2);
  out += ':';
  Digits(out, std::llabs(offset) % 60, 2);
  return out;
}

LogFile::LogFile(std::filesystem::path path, int64_t limit, std::function<LocalTime()> clock)
    : path_(std::move(path)), limit_(limit), clock_(std::move(clock)) {
  rotated_ = path_;
  rotated_ += ".1";
}

void LogFile::Write(std::string_view text) {
  // The stamp and the line are built before the lock is taken, so the lock guards only the size
  // check, rotation and append.
  std::string line = Stamp(clock_());
  line += ' ';
  line += text;
  line += '\n';

  std::lock_guard<std::mutex> hold(lock_);
  try {
    Sys::Info info;
    if (Sys::Stat(path_, info, true) == 0 && info.size > limit_ && Sys::Rename(path_, rotated_) != 0) {
      return;  // a file that cannot be rotated is not grown further
    }
    FileOutputStream out(path_, FileOutputStream::Mode::Append);
    out.Write(AsBytes(line));
    out.Close();
  } catch (const IoError&) {
  } catch (const AccessDeniedError&) {
  }
}

}  // namespace zm::core
