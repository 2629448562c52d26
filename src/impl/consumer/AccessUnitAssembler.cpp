#include "impl/consumer/AccessUnitAssembler.h"

#include <cstring>

#include "impl/frame/MediaFrame.h"

namespace kestrova {
namespace media {

namespace {

bool sameTime(const struct timeval& a, const struct timeval& b) {
  return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

}  // namespace

void AccessUnitAssembler::scan(const MediaFrame& frame, bool& firstIsPrefix, bool& firstStartsPicture,
                               bool& hasSlice) const {
  firstIsPrefix = false;
  firstStartsPicture = false;
  hasSlice = false;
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
      startsPicture = slice && (unit[2] & 0x80) != 0;
    } else {
      const int type = VideoCodec::h264Type(unit[0]);
      slice = type >= 1 && type <= 5;
      prefix = (type >= 6 && type <= 9) || (type >= 13 && type <= 15);
      startsPicture = slice && (unit[1] & 0x80) != 0;
    }
    if (first) {
      firstIsPrefix = prefix;
      firstStartsPicture = startsPicture;
      first = false;
    }
    if (slice) {
      // A slice runs to the end of the frame as the intake builds it.
      hasSlice = true;
      return;
    }
    p += 2;
  }
}

bool AccessUnitAssembler::beginsAnother(const MediaFrame& frame) const {
  if (empty()) return false;
  if (!sameTime(frame.time, last_->time)) return true;
  if (!hasSlice_) return false;
  bool firstIsPrefix, firstStartsPicture, hasSlice;
  scan(frame, firstIsPrefix, firstStartsPicture, hasSlice);
  return firstIsPrefix || firstStartsPicture;
}

bool AccessUnitAssembler::add(const CPMediaFrame& frame, bool play) {
  const size_t size = static_cast<size_t>(frame->size);
  if (bytes_.size() < size_ + size + MediaFrame::kPadding) bytes_.resize(size_ + size + MediaFrame::kPadding);
  memcpy(bytes_.data() + size_, frame->data, size);
  size_ += size;
  memset(bytes_.data() + size_, 0, MediaFrame::kPadding);
  bool firstIsPrefix, firstStartsPicture, hasSlice;
  scan(*frame, firstIsPrefix, firstStartsPicture, hasSlice);
  hasSlice_ = hasSlice_ || hasSlice;
  key_ = key_ || !frame->notKey;
  play_ = play;
  last_ = frame;
  return frame->endsAccessUnit || size_ >= kMaxBytes;
}

AccessUnitAssembler::Unit AccessUnitAssembler::take() {
  Unit unit;
  unit.bytes.swap(bytes_);
  unit.size = size_;
  unit.last = last_;
  unit.play = play_;
  unit.key = key_;
  clear();
  return unit;
}

void AccessUnitAssembler::clear() {
  size_ = 0;
  last_.reset();
  play_ = false;
  key_ = false;
  hasSlice_ = false;
}

}  // namespace media
}  // namespace kestrova
