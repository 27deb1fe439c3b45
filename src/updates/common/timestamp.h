// A point in time with the UTC offset it was written with, at 100-nanosecond resolution.
// Two timestamps are equal when they denote the same instant, whatever their offsets.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace zm {

class Timestamp {
 public:
  // 100-ns units from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr int64_t kUnixEpochTicks = 621355968000000000;
  static constexpr int64_t kTicksPerSecond = 10000000;

  // The earliest representable value: midnight at the start of 1 January of the year 1, offset 0.
  constexpr Timestamp() = default;
  constexpr Timestamp(int64_t utc_ticks, int offset_minutes)
      : utc_ticks_(utc_ticks), offset_minutes_(offset_minutes) {}

  // The current time in UTC.
  static Timestamp UtcNow() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
    return Timestamp(kUnixEpochTicks + ticks, 0);
  }

  // 100-ns units since 0001-01-01T00:00:00Z.
  constexpr int64_t UtcTicks() const { return utc_ticks_; }
  // The offset from UTC, in minutes, that local time had when written.
  constexpr int OffsetMinutes() const { return offset_minutes_; }
  // Seconds since the Unix epoch, rounded towards negative infinity.
  constexpr int64_t UnixSeconds() const {
    int64_t t = utc_ticks_ - kUnixEpochTicks;
    return t >= 0 ? t / kTicksPerSecond : -((-t + kTicksPerSecond - 1) / kTicksPerSecond);
  }

  constexpr bool operator==(const Timestamp& other) const { return utc_ticks_ == other.utc_ticks_; }
  constexpr auto operator<=>(const Timestamp& other) const { return utc_ticks_ <=> other.utc_ticks_; }

 private:
  int64_t utc_ticks_ = 0;
  int offset_minutes_ = 0;
};

}  // namespace zm
