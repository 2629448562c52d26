#include "impl/record/SampleTiming.h"

#include <algorithm>
#include <vector>

namespace kestrova {
namespace media {

void SampleTiming::add(int64_t pts) {
  held_.push_back(pts);
  displayOrder_.insert(pts);
}

bool SampleTiming::ready(bool ending) const {
  return !held_.empty() && (ending || held_.size() > kLookahead);
}

size_t SampleTiming::dropIncompleteTail() {
  findDelay(true);
  if (delay_ == 0 || held_.size() < 2) return 0;
  std::vector<int64_t> sorted(held_.begin(), held_.end());
  std::sort(sorted.begin(), sorted.end());
  int64_t step = 0;
  for (size_t i = 1; i < sorted.size(); ++i) {
    const int64_t d = sorted[i] - sorted[i - 1];
    if (d > 0 && (step == 0 || d < step)) step = d;
  }
  if (step == 0) return 0;
  size_t dropped = 0;
  while (held_.size() > 1) {
    const int64_t last = held_.back();
    int64_t before = anyOut_ ? lastShown_ : held_.front();
    for (size_t i = 0; i + 1 < held_.size(); ++i) before = std::max(before, held_[i]);
    // More than a picture after everything else: the pictures shown
    // between were to come after it and never did.
    if (last <= before + step) break;
    held_.pop_back();
    displayOrder_.erase(displayOrder_.find(last));
    ++dropped;
  }
  return dropped;
}

void SampleTiming::findDelay(bool ending) {
  // The i-th sample in decoding order is decoded at the i-th time in
  // display order, less the largest lead that takes over the window.
  // Near the window's end a sample yet to come may still sort in front,
  // so only its first half counts, unless nothing more comes. Looked at
  // for every sample: B-frames may begin anywhere in a stream, and the
  // delay only grows.
  const size_t counted = ending ? held_.size() : (held_.size() + 1) / 2;
  auto sorted = displayOrder_.begin();
  for (size_t i = 0; i < counted && sorted != displayOrder_.end(); ++i, ++sorted) {
    delay_ = std::max(delay_, *sorted - held_[i]);
  }
}

SampleTiming::Times SampleTiming::next(bool ending) {
  findDelay(ending);
  Times times;
  times.pts = held_.front();
  held_.pop_front();
  auto earliest = displayOrder_.begin();
  times.dts = *earliest - delay_;
  displayOrder_.erase(earliest);
  if (anyOut_ && times.dts <= lastDts_) times.dts = lastDts_ + 1;
  // Only a sample of equal or falling time without reordering (or deeper
  // reordering than the window showed) lands here: it is shown right after
  // the one before.
  if (times.pts < times.dts) times.pts = times.dts;
  if (delay_ == 0 && anyOut_ && times.pts <= lastPts_) times.pts = lastPts_ + 1;
  anyOut_ = true;
  lastShown_ = std::max(lastShown_, times.pts);
  lastDts_ = times.dts;
  lastPts_ = times.pts;
  return times;
}

void SampleTiming::reset() {
  held_.clear();
  displayOrder_.clear();
  delay_ = 0;
  anyOut_ = false;
  lastDts_ = 0;
  lastPts_ = 0;
  lastShown_ = 0;
}

}  // namespace media
}  // namespace kestrova
