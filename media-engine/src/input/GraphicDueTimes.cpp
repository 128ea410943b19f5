/*
 * Gets a picture's due time by adding a margin, learnt from recent clock offsets, to its smoothed
 * producer time. due() may first drop the history, then calls smooth(), which must run before the
 * margin is worked out because it updates the median interval that limits it.
 */
#include "input/GraphicDueTimes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace tolvan {
namespace {

constexpr int64_t kWindowNs = 2'000'000'000;
constexpr int64_t kOffsetJumpNs = 1'000'000'000;
constexpr int64_t kMaxAllowanceNs = 40'000'000;
constexpr int64_t kLeadNs = 1'000'000;
constexpr size_t kMaxIntervals = 31;
constexpr size_t kIntervalsForMedian = 5;

}  // namespace

uint64_t GraphicDueTimes::due(int64_t producerNs, uint64_t clockNowNs) {
  const auto now = static_cast<int64_t>(clockNowNs);
  // A stamp that doesn't advance, or an offset more than 1 s from the last one, belongs to another
  // timeline, where the learnt pace and offsets don't apply.
  if (hasLast_ && (producerNs <= lastProducer_ ||
                   (!offsets_.empty() &&
                    std::llabs((now - producerNs) - offsets_.back().second) > kOffsetJumpNs))) {
    reset();
  }
  const int64_t smoothed = smooth(producerNs);

  offsets_.emplace_back(now, now - smoothed);
  while (!offsets_.empty() && offsets_.front().first < now - kWindowNs) offsets_.pop_front();
  int64_t lo = offsets_.front().second;
  int64_t hi = lo;
  for (const auto& entry : offsets_) {
    lo = std::min(lo, entry.second);
    hi = std::max(hi, entry.second);
  }
  const int64_t allowance =
      median_ == 0 ? kMaxAllowanceNs : std::min(median_ + median_ / 2, kMaxAllowanceNs);
  // With a 20 ms median the allowance is 30 ms: offsets from 100 to 150 ms give 100 + 30 + 1 = 131
  // ms. After a reset lo equals hi, so the first picture is due 1 ms from now.
  int64_t margin = lo + std::min(allowance, hi - lo) + kLeadNs;
  if (hasMargin_ && margin <= margin_) {
    // A falling margin sinks by at most 2 ms a second; a rising one counts at once.
    margin = std::max(margin, margin_ - (now - marginAt_) / 500);
  }
  margin_ = margin;
  marginAt_ = now;
  hasMargin_ = true;
  return static_cast<uint64_t>(smoothed + margin);
}

int64_t GraphicDueTimes::smooth(int64_t producerNs) {
  const bool first = !hasLast_;
  const int64_t previous = lastProducer_;
  lastProducer_ = producerNs;
  hasLast_ = true;
  if (first) {
    lastSmoothed_ = producerNs;
    return producerNs;
  }
  intervals_.push_back(producerNs - previous);
  if (intervals_.size() > kMaxIntervals) intervals_.pop_front();
  int64_t smoothed = producerNs;
  if (intervals_.size() < kIntervalsForMedian) {
    median_ = intervals_.back();
  } else {
    std::vector<int64_t> sorted(intervals_.begin(), intervals_.end());
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    median_ = *middle;
    const int64_t m = median_;
    if (m > 0) {
      // With m at 20 ms, the last picture at 100 and a stamp of 123, k is 33 / 20 = 1, the slot
      // 120 and the drift 3, giving 120.3. A stamp of 141 gives k = 2: one picture was skipped.
      const int64_t k = (producerNs + m / 2 - lastSmoothed_) / m;
      const int64_t slot = lastSmoothed_ + m * std::max<int64_t>(k, 1);
      const int64_t drift = producerNs - slot;
      // Off by more than 30% of a frame: the producer jumped; follow it.
      smoothed = std::fabs(static_cast<double>(drift)) > 0.3 * static_cast<double>(m)
                     ? producerNs
                     : slot + static_cast<int64_t>(static_cast<double>(drift) * 0.1);
    }
  }
  lastSmoothed_ = smoothed;
  return smoothed;
}

void GraphicDueTimes::reset() {
  offsets_.clear();
  intervals_.clear();
  median_ = 0;
  hasLast_ = false;
  hasMargin_ = false;
}

}  // namespace tolvan
