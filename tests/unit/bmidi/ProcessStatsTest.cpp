/*
 * Checks the histogram that collects durations in nanoseconds and the single JSON line made from
 * four of them. Add sorts a duration into a step, Quantile answers with that step's upper end but
 * never more than the longest duration seen, and the JSON prints the results in microseconds.
 */
#include "ProcessStats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using bmidi::DurationHistogram;

TEST(DurationHistogramTest, QuantilesAreTheUpperEndsOfTheirSteps) {
  DurationHistogram h;
  // 98 short periods, one of 1.1 us and one far beyond the last step.
  for (int i = 0; i < 98; ++i) h.Add(100);
  h.Add(1100);
  h.Add(20'000'000);
  EXPECT_EQ(h.count(), 100u);
  EXPECT_EQ(h.Quantile(0.5), DurationHistogram::kStepNs);
  EXPECT_EQ(h.Quantile(0.98), DurationHistogram::kStepNs);
  // The 99th of 100 values is 1100, whose step ends at 1250. The 0.995 quantile rounds up to the
  // 100th value.
  EXPECT_EQ(h.Quantile(0.99), 1250);
  // The longest, beyond the steps, is kept exactly.
  EXPECT_EQ(h.Quantile(0.995), 20'000'000);
  EXPECT_EQ(h.max(), 20'000'000);
  EXPECT_DOUBLE_EQ(h.mean(), (98 * 100 + 1100 + 20'000'000) / 100.0);
  EXPECT_EQ(h.CountAbove(1000), 2u);
  EXPECT_EQ(h.CountAbove(5'000'000), 1u);
}

TEST(DurationHistogramTest, AnEmptyOneAndANegativeDurationSayNothingFalse) {
  DurationHistogram h;
  EXPECT_EQ(h.Quantile(0.99), 0);
  EXPECT_EQ(h.mean(), 0);
  // Counts as 0, and the longest being 0 holds the quantile at 0 too.
  h.Add(-5);  // clocks read a step apart
  EXPECT_EQ(h.max(), 0);
  EXPECT_EQ(h.Quantile(1.0), 0);
}

TEST(ProcessStatsJsonTest, OneLineWithThePeriodAndEachHistogram) {
  bmidi::ProcessStats stats;
  stats.own.Add(4000);
  stats.start.Add(100'000);
  stats.end.Add(3'000'000);       // past a period of 128 frames
  stats.interval.Add(2'700'000);  // a period
  stats.interval.Add(5'300'000);  // two: one started late
  // 128 frames at 48000 Hz last 2666.7 us, so the end at 3000 us is past the period. One and a
  // half periods are 4000 us, which only the 5300 us interval exceeds.
  const std::string json = bmidi::ProcessStatsJson(stats, "Port \"A\"", 128, 48000);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_NE(json.find("\"client\": \"Port \\\"A\\\"\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"period_us\": 2666.7, \"periods\": 1, \"ended_after_the_period\": 1, "
                      "\"started_over_1.5_periods_after_the_last\": 1"),
            std::string::npos)
      << json;
  // 2700 us lies on a step's edge and belongs to the step above, hence 2700.25. The histograms
  // with a single value print it exactly, as the longest caps the step's end.
  EXPECT_NE(json.find("\"interval\": {\"p50\": 2700.25"), std::string::npos) << json;
  EXPECT_NE(json.find("\"own\": {\"p50\": 4.00, \"p99\": 4.00, \"p99.9\": 4.00, \"max\": 4.00, \"mean\": 4.00}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"start\": {\"p50\": 100.00"), std::string::npos) << json;
}

}  // namespace
