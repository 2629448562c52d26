#pragma once
// Joins the H.264 and HEVC units that arrive as frames of their own (RTP
// delivers one NAL unit per frame) into whole access units for the decoder.
// A unit ends at the frame that carries the RTP marker bit; when that frame
// never comes, at the next frame that begins another unit (another time, a
// delimiter, parameter set or SEI after a slice, or the first slice of a
// picture), or when the bytes reach kMaxBytes.
// Used on the consumer's playing thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "impl/frame/CPMediaFrame.h"
#include "impl/frame/VideoCodec.h"

namespace kestrova {
namespace media {

class AccessUnitAssembler {
public:
  // Most bytes one access unit gathers before it goes to the decoder as it is.
  static const size_t kMaxBytes = 8 * 1024 * 1024;

  explicit AccessUnitAssembler(VideoCodec::Kind kind) : kind_(kind) {}

  // Whether the codec's frames are joined (H.264 and HEVC).
  static bool joins(VideoCodec::Kind kind) { return kind == VideoCodec::kH264 || kind == VideoCodec::kHEVC; }

  // True when a unit is being gathered and `frame` does not belong to it.
  bool beginsAnother(const MediaFrame& frame) const;
  // Adds the frame's bytes; true when the unit is now complete.
  bool add(const CPMediaFrame& frame, bool play);

  // A gathered access unit.
  struct Unit {
    std::vector<uint8_t> bytes;  // size bytes, then zeroed padding for the decoder
    size_t size = 0;
    CPMediaFrame last;  // its number, time and metadata stand for the unit
    bool play = false;  // the last frame is shown
    bool key = false;   // a frame of it is a key frame
  };

  bool empty() const { return last_.null(); }
  // Hands the unit out and starts an empty one.
  Unit take();
  // Forgets the unit.
  void clear();

private:
  // The first unit type in the frame and whether it holds a slice.
  void scan(const MediaFrame& frame, bool& firstIsPrefix, bool& firstStartsPicture, bool& hasSlice) const;

  VideoCodec::Kind kind_;
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
  CPMediaFrame last_;
  bool play_ = false;
  bool key_ = false;
  bool hasSlice_ = false;
};

}  // namespace media
}  // namespace kestrova
