/*
 * Checks RateMeter, which turns (bytes, time) samples into an average rate over a sliding window
 * of recent samples. A rate appears only once the span back to the oldest kept sample is at least
 * one second and the bytes have grown; samples older than eight seconds drop out, though the two
 * newest are kept even when further apart, and Clear empties the window.
 */
#include "launcher_core/model/rate_meter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace zm::core {

// Lets gtest print a Rate readably in failure messages.
void PrintTo(const Rate& rate, std::ostream* out) {
  *out << (rate.Rated ? "rated " : "unrated ") << rate.BytesPerSecond;
}

namespace {

TEST(RateMeterTest, RateNeedsASecondOfSamplesAndGrowingBytes) {
  struct Sample {
    int64_t bytes;
    double now;
    Rate expected;
  };
  struct Case {
    std::vector<Sample> samples;
    const char* intent;
  };
  // At 1.0 s the first case has one second and 3000 new bytes since the 0.0 s sample, so 3000 per
  // second; in the last case (300 − 100) / (200 − 100) gives 2 per second.
  const std::vector<Case> cases = {
      {{{0, 0.0, {}}, {1000, 0.5, {}}, {3000, 1.0, {true, 3000}}},
       "no rate under a second, then the average since the first sample"},
      {{{5000, 0.0, {}}, {5000, 2.0, {}}, {5000, 4.0, {}}}, "bytes that do not grow give no rate"},
      {{{5000, 0.0, {}}, {4000, 2.0, {}}}, "bytes that go back give no rate"},
      {{{0, 10.0, {}}, {2000, 10.999, {}}, {2500, 11.0, {true, 2500}}},
       "a span of exactly one second is enough"},
      {{{0, 0.0, {}}, {100, 100.0, {true, 1}}, {300, 200.0, {true, 2}}},
       "samples older than the window: the two newest still give a rate"},
  };
  for (const Case& c : cases) {
    RateMeter meter;
    for (const Sample& sample : c.samples) {
      EXPECT_EQ(meter.Add(sample.bytes, sample.now), sample.expected)
          << c.intent << " (sample at " << sample.now << " s)";
    }
  }
}

TEST(RateMeterTest, WindowKeepsTheLastEightSeconds) {
  RateMeter meter;
  Rate rate;
  // One sample per second at 1000 bytes each, from 0 to 12 s; by 12 s only the samples from 4 s on
  // remain, nine of them.
  for (int second = 0; second <= 12; ++second) rate = meter.Add(second * 1000, second);
  EXPECT_EQ(meter.OldestTime(), 4.0) << "a sample exactly 8 s old is kept";
  EXPECT_EQ(meter.SampleCount(), 9u);
  EXPECT_EQ(rate, (Rate{true, 1000}));

  // A burst in the last seconds shows in the rate only as part of the 8 s average.
  rate = meter.Add(12'000 + 8'000, 12.0);
  // The oldest kept sample is 4000 bytes at 4 s, so (20000 − 4000) / 8 s gives 2000 per second.
  EXPECT_EQ(rate, (Rate{true, 2000}));
}

TEST(RateMeterTest, ClearStartsOver) {
  RateMeter meter;
  meter.Add(0, 0.0);
  meter.Add(1000, 1.0);
  meter.Clear();
  EXPECT_EQ(meter.SampleCount(), 0u);
  // Without the old samples there is nothing a second older to measure against.
  EXPECT_EQ(meter.Add(5000, 1.5), Rate{});
  // Measured against the 1.5 s sample: 1000 more bytes over one second.
  EXPECT_EQ(meter.Add(6000, 2.5), (Rate{true, 1000}));
}

}  // namespace
}  // namespace zm::core
