#include "impl/consumer/AccessUnitAssembler.h"

#include "impl/frame/MediaFrame.h"

namespace kestrova {
namespace media {

namespace {

bool sameTime(const struct timeval& a, const struct timeval& b) {
  return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

}  // namespace

AccessUnitAssembler::Scan AccessUnitAssembler::scan(const MediaFrame& frame) const {
  Scan result;
  const uint8_t* data = frame.data;
  const size_t size = static_cast<size_t>(frame.size);
  const bool hevc = kind_ == VideoCodec::kHEVC;
  bool first = true;
  // The frame's padding makes the bytes after a unit's header readable.
  for (size_t p = 0; p + 3 < size; ++p) {
    if (!VideoCodec::startCode3At(data + p)) continue;
    const uint8_t* unit = data + p + 3;
    bool slice;
    bool prefix;
    bool startsPicture;
    if (hevc) {
      const int type = VideoCodec::hevcType(unit[0]);
      slice = type <= 31;
      prefix = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44);
      // first_slice_segment_in_pic_flag, the first bit after the header.
      startsPicture = slice && (unit[2] & 0x80) != 0;
    } else {
      const int type = VideoCodec::h264Type(unit[0]);
      slice = type >= 1 && type <= 5;
      prefix = (type >= 6 && type <= 9) || (type >= 13 && type <= 15);
      // first_mb_in_slice 0 is the single bit 1.
      startsPicture = slice && (unit[1] & 0x80) != 0;
    }
    if (first) {
      result.firstIsPrefix = prefix;
      result.firstStartsPicture = startsPicture;
      first = false;
    }
    if (slice) {
      // A slice runs to the end of the frame as the intake builds it.
      result.hasSlice = true;
      return result;
    }
    p += 2;
  }
  return result;
}

bool AccessUnitAssembler::begins(const MediaFrame& frame, const Scan& next, const struct timeval& time,
                                 bool hasSlice) {
  if (!sameTime(frame.time, time)) return true;
  return hasSlice && (next.firstIsPrefix || next.firstStartsPicture);
}

void AccessUnitAssembler::add(const CPMediaFrame& part, bool marked, std::vector<Parts>& complete) {
  const Scan next = scan(*part);
  if (!parts_.empty()) {
    if (begins(*part, next, parts_.back()->time, hasSlice_)) {
      // Markers that stood only where this unit ended are where pictures end.
      if (marker_ == kUnknown && lastMarked_ && !markedInside_) marker_ = kTrusted;
      close(false, complete);
    } else if (lastMarked_) {
      markedInside_ = true;
      marker_ = kUntrusted;
    }
  } else if (markerEnded_.valid && !begins(*part, next, markerEnded_.time, markerEnded_.hasSlice)) {
    // The marker ended a unit that goes on here: too late to join them, but
    // from here on units end where the next picture begins.
    marker_ = kUntrusted;
  }
  markerEnded_.valid = false;
  parts_.push_back(part);
  size_ += static_cast<size_t>(part->size);
  hasSlice_ = hasSlice_ || next.hasSlice;
  lastMarked_ = marked;
  if ((marked && marker_ == kTrusted) || size_ >= kMaxBytes) close(marked && marker_ == kTrusted, complete);
}

void AccessUnitAssembler::close(bool byMarker, std::vector<Parts>& complete) {
  markerEnded_.valid = byMarker;
  markerEnded_.time = parts_.back()->time;
  markerEnded_.hasSlice = hasSlice_;
  complete.push_back(take());
}

AccessUnitAssembler::Parts AccessUnitAssembler::take() {
  Parts parts;
  parts.swap(parts_);
  size_ = 0;
  hasSlice_ = false;
  lastMarked_ = false;
  markedInside_ = false;
  return parts;
}

}  // namespace media
}  // namespace kestrova
