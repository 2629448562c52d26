#pragma once
// Decides which H.264 and HEVC units, as RTP delivers them one per frame,
// make one access unit: every unit of one picture at one time, in order.
// It is the one place that says what a picture is: the intake hands on only
// whole access units, so the decoder, the frame cache, the jitter buffer and
// the recorder all take the same pictures.
//
// A unit ends before the next frame that begins another picture (another
// time; a delimiter, parameter set or SEI after a slice; a slice that is the
// first of its picture), or when its bytes reach kMaxBytes. The RTP marker
// bit (of the packet's last unit) ends a unit at once, which spares the wait
// for the next picture, but only once the stream has shown that its markers
// stand where pictures end: some senders mark every slice. A marked unit
// that the next frame continues makes the marker untrusted for good.
// Used on the thread that feeds the consumer only.
#include <sys/time.h>

#include <cstddef>
#include <vector>

#include "impl/frame/CPMediaFrame.h"
#include "impl/frame/VideoCodec.h"

namespace kestrova {
namespace media {

class AccessUnitAssembler {
public:
  // Most bytes one access unit gathers before it goes on as it is.
  static const size_t kMaxBytes = 8 * 1024 * 1024;

  typedef std::vector<CPMediaFrame> Parts;

  explicit AccessUnitAssembler(VideoCodec::Kind kind) : kind_(kind) {}

  // Whether the codec's units are joined (H.264 and HEVC).
  static bool joins(VideoCodec::Kind kind) { return kind == VideoCodec::kH264 || kind == VideoCodec::kHEVC; }

  // Adds one unit's frame; `marked`: it carried the marker bit. The access
  // units this completes are appended to `complete`, oldest first (at most
  // two: the one the frame ends before, and the one it ends itself).
  void add(const CPMediaFrame& part, bool marked, std::vector<Parts>& complete);
  // The unit being gathered, which then starts empty.
  Parts take();
  bool empty() const { return parts_.empty(); }
  bool markerTrusted() const { return marker_ == kTrusted; }

private:
  enum Trust { kUnknown, kTrusted, kUntrusted };
  // What one frame's units say about where a picture begins.
  struct Scan {
    bool firstIsPrefix = false;       // a delimiter, parameter set or SEI first
    bool firstStartsPicture = false;  // a slice that is its picture's first
    bool hasSlice = false;
  };
  Scan scan(const MediaFrame& frame) const;
  // Whether a frame scanned as `next` begins another unit after one of
  // `time` that holds a slice or not.
  static bool begins(const MediaFrame& frame, const Scan& next, const struct timeval& time, bool hasSlice);
  void close(bool byMarker, std::vector<Parts>& complete);

  VideoCodec::Kind kind_;
  Parts parts_;
  size_t size_ = 0;
  bool hasSlice_ = false;
  bool lastMarked_ = false;    // the unit's last frame carried the marker
  bool markedInside_ = false;  // a frame before its last did
  Trust marker_ = kUnknown;
  // The unit handed on last, when the marker ended it: a frame that
  // continues it shows that the marker does not end pictures.
  struct {
    bool valid = false;
    struct timeval time = {0, 0};
    bool hasSlice = false;
  } markerEnded_;
};

}  // namespace media
}  // namespace kestrova
