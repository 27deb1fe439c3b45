// The ISO 8601 forms of the documents' timestamps.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "updates/json/members.h"

namespace zm::format_detail {
namespace {

constexpr int64_t kTicksPerSecond = Timestamp::kTicksPerSecond;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
// 9999-12-31T23:59:59.9999999, the last representable instant.
constexpr int64_t kMaxTicks = 3155378975999999999;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kEpochDays = 719162;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Shifts the year to start in March so that the leap day falls last. For example, 1970-01-01
  // becomes year 1969, era 4, year of era 369, day of year 306 and day of era 135080, and 4 ×
  // 146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  // Floors the division for negative years, so that every era spans 400 whole years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};
// Inverse of DaysFromCivil over the same March-based eras: day 0 gives era 4, day of era 135080,
// year of era 369, day of year 306 and month index 10, hence 1970-01-01.
constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr int DaysInMonth(int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year and 1900 is not, so ParseTimestamp refuses 1900-02-29.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The offset from UTC, in seconds, that the system's local time has at this instant.
long OffsetAt(time_t instant) {
  // tzset runs once, on the first call, before any local time is read.
  static const bool initialised = [] {
    tzset();
    return true;
  }();
  (void)initialised;
  struct tm local {};
#ifdef _WIN32
  // Windows keeps no offset in struct tm: the local reading taken as UTC, less the instant.
  if (localtime_s(&local, &instant) != 0) return 0;
  return static_cast<long>(_mkgmtime(&local) - instant);
#else
  // A failed conversion yields an offset of zero, so the reading is taken as UTC.
  if (localtime_r(&instant, &local) == nullptr) return 0;
  return local.tm_gmtoff;
#endif
}

// The offset of the system's local time at a local clock reading (seconds since 1970 as if
// it were UTC). The second probe settles readings near a change of offset.
long LocalOffsetSeconds(int64_t local_seconds) {
  // The first probe takes the local reading itself as the instant. At +01:00, 12:00 gives 3600, so
  // the second probe looks at 11:00 UTC, the actual instant, and returns its offset. The two
  // probes differ only across a change of offset.
  long first = OffsetAt(static_cast<time_t>(local_seconds));
  long second = OffsetAt(static_cast<time_t>(local_seconds - first));
  return second;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool AtEnd() const { return at_ == text_.size(); }
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  // Exactly `count` decimal digits.
  std::optional<int> Digits(int count) {
    if (text_.size() - at_ < static_cast<std::size_t>(count)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      char c = text_[at_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at_ += count;
    return value;
  }
  // One to sixteen digits of a fraction of a second, as 100-ns units (digits past the seventh
  // are read and dropped).
  std::optional<int64_t> Fraction() {
    int64_t ticks = 0;
    int count = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      // Digits past the seventh are dropped without rounding: .12345678 gives 1234567 ticks.
      if (count < 7) ticks = ticks * 10 + (text_[at_] - '0');
      ++count;
      ++at_;
    }
    if (count < 1 || count > 16) return std::nullopt;
    // Scales short fractions up to seven places: .5 becomes 5000000 ticks.
    for (int i = count; i < 7; ++i) ticks *= 10;
    return ticks;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Timestamp> ParseTimestamp(std::string_view text) {
  Cursor in(text);
  auto year = in.Digits(4);
  if (!year || !in.Take('-')) return std::nullopt;
  auto month = in.Digits(2);
  if (!month || !in.Take('-')) return std::nullopt;
  auto day = in.Digits(2);
  if (!day) return std::nullopt;
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month))
    return std::nullopt;

  int64_t clock = 0;  // ticks into the day
  std::optional<int> offset_minutes;
  // A bare date stands for local midnight of that day. Once a 'T' follows, hours and minutes are
  // required and seconds are optional.
  if (!in.AtEnd()) {
    if (!in.Take('T')) return std::nullopt;
    auto hour = in.Digits(2);
    if (!hour || !in.Take(':')) return std::nullopt;
    auto minute = in.Digits(2);
    if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
    clock = *hour * 60 * kTicksPerMinute + *minute * kTicksPerMinute;
    if (in.Take(':')) {
      auto second = in.Digits(2);
      if (!second || *second > 59) return std::nullopt;
      clock += *second * kTicksPerSecond;
      if (in.Take('.')) {
        auto fraction = in.Fraction();
        if (!fraction) return std::nullopt;
        clock += *fraction;
      }
    }
    if (in.Take('Z')) {
      offset_minutes = 0;
    } else if (in.Peek() == '+' || in.Peek() == '-') {
      // Takes the sign that the Peek above guaranteed; the comma expression consumes '+' and
      // yields 1.
      int sign = in.Take('-') ? -1 : (in.Take('+'), 1);
      auto hours = in.Digits(2);
      if (!hours) return std::nullopt;
      int minutes = 0;
      if (in.Take(':')) {
        auto m = in.Digits(2);
        if (!m || *m > 59) return std::nullopt;
        minutes = *m;
      }
      int total = *hours * 60 + minutes;
      // Offsets of up to 14:00 either way are accepted, so +14:00 passes and +14:01 does not. The
      // hour alone, as in +05, is also accepted.
      if (total > 14 * 60) return std::nullopt;
      offset_minutes = sign * total;
    }
    if (!in.AtEnd()) return std::nullopt;
  }

  int64_t days = DaysFromCivil(*year, *month, *day);  // since 1970
  int64_t local_ticks = (days + kEpochDays) * kTicksPerDay + clock;
  if (!offset_minutes) {
    // Without an offset in the text, the system zone's offset at that local reading is used.
    int64_t local_seconds = days * 86400 + clock / kTicksPerSecond;
    // Historic zones have offsets with seconds; a timestamp carries whole minutes.
    offset_minutes = static_cast<int>(LocalOffsetSeconds(local_seconds) / 60);
  }
  int64_t utc_ticks = local_ticks - *offset_minutes * kTicksPerMinute;
  // An offset can push an instant out of range: 0001-01-01T00:00+01:00 lies before tick 0 and is
  // refused.
  if (utc_ticks < 0 || utc_ticks > kMaxTicks) return std::nullopt;
  return Timestamp(utc_ticks, *offset_minutes);
}

std::string FormatTimestamp(const Timestamp& value) {
  int offset = value.OffsetMinutes();
  int64_t local = value.UtcTicks() + offset * kTicksPerMinute;
  // Floor division is needed because a negative offset near tick 0 gives a negative local count.
  // For example, local −1 yields day −1 and a clock one tick short of a full day.
  int64_t days = local >= 0 ? local / kTicksPerDay : -((-local + kTicksPerDay - 1) / kTicksPerDay);
  int64_t clock = local - days * kTicksPerDay;
  Civil date = CivilFromDays(days - kEpochDays);
  int64_t seconds = clock / kTicksPerSecond;
  int64_t fraction = clock % kTicksPerSecond;

  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02lld:%02lld:%02lld",
                        static_cast<long long>(date.year), date.month, date.day,
                        static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                        static_cast<long long>(seconds % 60));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (fraction != 0) {
    char digits[24];
    // Writes seven zero-padded digits and then trims trailing zeros, so 5000000 prints as .5; a
    // zero fraction prints no point at all.
    std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(fraction));
    std::string_view text(digits, 7);
    while (text.back() == '0') text.remove_suffix(1);
    out += '.';
    out += text;
  }
  int magnitude = offset < 0 ? -offset : offset;
  // The offset is always written, with zero as +00:00 and never Z; −330 minutes gives -05:30.
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  out += buffer;
  return out;
}

}  // namespace zm::format_detail
