// Deadlines of the process waits, shared by the platform files. Pure functions.
#pragma once

#include <chrono>

namespace zm::platform {

// The moment a wait of `limit` from now ends: now for a limit of zero or less, and the clock's
// end of time for a limit too long to add.
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace zm::platform
