// How long the process callback takes, period by period, for someone
// measuring the library (BMIDI_PROCESS_STATS): histograms that the process
// thread fills without allocating, locking or waiting, summarised once the
// callbacks have ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bmidi {

// Durations in steps of kStepNs up to kSteps steps; a longer one counts in
// the last step, and the longest is kept exactly.
class DurationHistogram {
 public:
  static constexpr std::int64_t kStepNs = 250;
  static constexpr std::size_t kSteps = 1u << 15;  // to 8.2 ms: a period of 256 frames at 44.1 kHz, and more

  DurationHistogram();

  void Add(std::int64_t ns);
  std::uint64_t count() const { return count_; }
  std::int64_t max() const { return max_; }
  double mean() const { return count_ ? static_cast<double>(sum_) / static_cast<double>(count_) : 0; }
  // The upper end of the step that holds the value below which the fraction
  // `q` of them lie (the exact maximum for the last one).
  std::int64_t Quantile(double q) const;
  // Values in the steps from the one that starts at or after `ns` on.
  std::uint64_t CountAbove(std::int64_t ns) const;

 private:
  std::unique_ptr<std::uint32_t[]> steps_;
  std::uint64_t count_ = 0;
  std::int64_t sum_ = 0;
  std::int64_t max_ = 0;
};

struct ProcessStats {
  DurationHistogram own;    // the callback's own time: from its start to its end
  DurationHistogram start;  // from the period's start (the server's estimate) to the callback's start
  DurationHistogram end;    // from the period's start to the callback's end
  // From one callback's start to the next: a period, unless the thread was
  // woken late or the server skipped periods.
  DurationHistogram interval;
  std::int64_t lastStartNs = -1;
  std::uint32_t frames = 0;      // the last period's length
  std::uint32_t sampleRate = 0;  // the server's, at connect
};

// One JSON object on one line: the client, its period, and p50, p99, p99.9,
// max and mean of each histogram in microseconds, with how many periods the
// callback ended after the period's own length and how many callbacks
// started more than one and a half periods after the one before.
std::string ProcessStatsJson(const ProcessStats& stats, const std::string& client, std::uint32_t frames,
                             std::uint32_t sampleRate);

}  // namespace bmidi
