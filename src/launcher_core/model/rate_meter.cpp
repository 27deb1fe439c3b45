/*
 * Keeps timestamped byte counts and averages the rate from the oldest kept sample to the newest.
 */
#include "launcher_core/model/rate_meter.h"

namespace zm::core {

Rate RateMeter::Add(int64_t bytes, double now) {
  samples_.push_back({bytes, now});
  while (samples_.size() > 2 && now - samples_.front().Time > kWindowSeconds) samples_.pop_front();
  const Sample& oldest = samples_.front();
  const double span = now - oldest.Time;
  // Example: 1000 bytes at 0 s and 5000 at 2 s give 2000 bytes per second.
  if (span >= kMinimumSpanSeconds && bytes > oldest.Bytes) {
    return {true, static_cast<double>(bytes - oldest.Bytes) / span};
  }
  return {};
}

void RateMeter::Clear() { samples_.clear(); }

}  // namespace zm::core
