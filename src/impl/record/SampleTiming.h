#pragma once
// Presentation and decoding times of the samples of a track whose frames
// come in decoding order, each with its presentation time. A stream with
// reordered pictures (B-frames) shows a picture after one that is decoded
// later: its decoding times are the presentation times in display order,
// moved back by the stream's reordering delay, so that each sample is
// decoded no later than it is shown and decoding times always increase.
// A stream without reordering gets decoding times equal to its
// presentation times.
//
// Samples are held back until kLookahead later ones have come (or the
// track ends), enough to see the reordering of any usual encoder. Plain
// object, used by one thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>

namespace kestrova {
namespace media {

class SampleTiming {
public:
  static constexpr size_t kLookahead = 8;  // enough for 4 B-frames in a row

  struct Times {
    int64_t pts;
    int64_t dts;
  };

  // A sample's presentation time, in decoding order.
  void add(int64_t pts);
  // True when the oldest held sample can be given its times; with `ending`
  // whenever one is held.
  bool ready(bool ending) const;
  // The times of the oldest held sample, which leaves the queue. Only after
  // ready(ending) said so, with the same `ending`.
  Times next(bool ending);
  // At the end of a track with reordering: drops the last held samples
  // shown more than a picture after all others (their B-frames, shown
  // before them, never came) and returns how many, so that the track ends
  // without a hole. Call before the last next() calls.
  size_t dropIncompleteTail();
  size_t held() const { return held_.size(); }
  // The reordering delay found so far (0 for a stream without reordering);
  // it grows when B-frames begin later in the stream.
  int64_t delay() const { return delay_; }
  void reset();

private:
  void findDelay(bool ending);

  std::deque<int64_t> held_;           // presentation times, decoding order
  std::multiset<int64_t> displayOrder_;  // times not yet used as decoding times
  int64_t delay_ = 0;
  bool anyOut_ = false;
  int64_t lastDts_ = 0;
  int64_t lastPts_ = 0;
  int64_t lastShown_ = 0;  // latest presentation time handed out
};

}  // namespace media
}  // namespace kestrova
