/*
 * Sorts callback durations into fixed-width steps and later condenses them into one line of JSON.
 * Add does a constant amount of work per value, while Quantile and CountAbove walk the steps and
 * are called when ProcessStatsJson builds its summary. Nothing here synchronises, so the summary
 * must wait until the last Add has finished.
 */
#include "ProcessStats.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <new>

namespace bmidi {

// The trailing () zeroes the steps. A failed allocation leaves them null: Add then records nothing
// and the queries answer 0.
DurationHistogram::DurationHistogram() : steps_(new (std::nothrow) std::uint32_t[kSteps]()) {}

void DurationHistogram::Add(std::int64_t ns) {
  if (!steps_) return;
  ns = std::max<std::int64_t>(ns, 0);
  // 600 ns lands in step 2, which covers 500 to 749 ns; the last step takes everything from 8 191
  // 750 ns up.
  const auto step = std::min<std::uint64_t>(static_cast<std::uint64_t>(ns / kStepNs), kSteps - 1);
  ++steps_[step];
  ++count_;
  sum_ += ns;
  max_ = std::max(max_, ns);
}

std::int64_t DurationHistogram::Quantile(double q) const {
  if (count_ == 0 || !steps_) return 0;
  // With 10 values and q = 0.99 the rank is 10, the largest; the clamp keeps q = 0 at the first
  // value.
  const auto rank =
      std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))), 1, count_);
  std::uint64_t seen = 0;
  for (std::size_t step = 0; step < kSteps; ++step) {
    seen += steps_[step];
    // A lone 600 ns answers 600, not the step's end of 750, because max_ caps it.
    if (seen >= rank) return step == kSteps - 1 ? max_ : std::min(max_, static_cast<std::int64_t>(step + 1) * kStepNs);
  }
  return max_;
}

std::uint64_t DurationHistogram::CountAbove(std::int64_t ns) const {
  if (!steps_) return 0;
  std::uint64_t above = 0;
  // Rounds up, so a step that straddles `ns` is left out: 600 starts at step 3, 750 ns.
  const std::int64_t from = (std::max<std::int64_t>(ns, 0) + kStepNs - 1) / kStepNs;
  for (auto step = static_cast<std::size_t>(std::min<std::int64_t>(from, kSteps - 1)); step < kSteps; ++step)
    above += steps_[step];
  return above;
}

namespace {

std::string Summary(const char* name, const DurationHistogram& h) {
  char text[256];
  std::snprintf(text, sizeof text,
                "\"%s\": {\"p50\": %.2f, \"p99\": %.2f, \"p99.9\": %.2f, \"max\": %.2f, \"mean\": %.2f}", name,
                static_cast<double>(h.Quantile(0.5)) / 1e3, static_cast<double>(h.Quantile(0.99)) / 1e3,
                static_cast<double>(h.Quantile(0.999)) / 1e3, static_cast<double>(h.max()) / 1e3, h.mean() / 1e3);
  return text;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    // Control bytes are dropped; the cast keeps UTF-8 bytes, which are negative where char is
    // signed.
    if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string ProcessStatsJson(const ProcessStats& stats, const std::string& client, std::uint32_t frames,
                             std::uint32_t sampleRate) {
  // 256 frames at 48 000 Hz give 5333.3; a rate of 0 must not divide.
  const double periodUs = sampleRate ? 1e6 * frames / sampleRate : 0;
  char head[256];
  std::snprintf(head, sizeof head,
                "\"frames\": %" PRIu32 ", \"rate\": %" PRIu32 ", \"period_us\": %.1f, \"periods\": %" PRIu64
                ", \"ended_after_the_period\": %" PRIu64 ", \"started_over_1.5_periods_after_the_last\": %" PRIu64 ", ",
                frames, sampleRate, periodUs, stats.own.count(),
                stats.end.CountAbove(static_cast<std::int64_t>(periodUs * 1e3)),
                stats.interval.CountAbove(static_cast<std::int64_t>(periodUs * 1.5e3)));
  return "{\"client\": " + Quoted(client) + ", " + head + "\"microseconds\": {" + Summary("own", stats.own) + ", " +
         Summary("start", stats.start) + ", " + Summary("end", stats.end) + ", " + Summary("interval", stats.interval) +
         "}}";
}

}  // namespace bmidi
