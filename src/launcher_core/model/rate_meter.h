// The transfer rate shown beside the byte counts, averaged over a sliding window of a few seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace zm::core {

struct Rate {
  bool Rated = false;  // false until the samples span a second and while the count does not grow
  double BytesPerSecond = 0;

  bool operator==(const Rate&) const = default;
};

// Not thread-safe: the UI thread's tick is its only user. Time comes in as an argument (seconds
// on the caller's monotonic clock), so the meter has no clock of its own.
class RateMeter {
 public:
  // Averages over the last 8 s, or over the two newest samples when they are older than that.
  static constexpr double kWindowSeconds = 8.0;
  // Shorter spans give a jumpy figure, so no rate is given before the samples span this much.
  static constexpr double kMinimumSpanSeconds = 1.0;

  // Adds the byte count reached at `now` and gives the rate since the oldest kept sample.
  Rate Add(int64_t bytes, double now);

  // Removes every sample, for a new operation or a new phase whose counts start again.
  void Clear();

  size_t SampleCount() const { return samples_.size(); }
  // The time of the oldest kept sample; only meaningful when SampleCount() > 0.
  double OldestTime() const { return samples_.front().Time; }

 private:
  struct Sample {
    int64_t Bytes;
    double Time;
  };
  std::deque<Sample> samples_;
};

}  // namespace zm::core
