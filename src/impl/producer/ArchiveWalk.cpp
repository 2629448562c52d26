/*
 * Steps through an archive chunk by chunk in either direction and gives the time to jump to, with
 * 0 for no jump. Going forward, position_ is the start of the current chunk; going backward it is
 * the time playback runs down from, and chunk derives the chunk from it.
 */
#include "impl/producer/ArchiveWalk.h"

#include "impl/record/ArchiveLayout.h"

namespace kestrova {
namespace media {

ArchiveWalk::ArchiveWalk(int64_t start, int64_t end, bool backward, int64_t& jump)
    : direction_(backward ? -1 : 1), position_(start), end_(end) {
  jump = 0;
  if (backward) {
    jump = start;
  } else if (start % ArchiveLayout::kChunkSeconds != 0) {
    jump = start;
    // If chunks were 60 s long, a start of 130 would give position_ 120 and jump 130.
    position_ = start - start % ArchiveLayout::kChunkSeconds;
  }
}

int64_t ArchiveWalk::chunk() const {
  return direction_ > 0 ? position_ : ArchiveLayout::chunkBefore(position_);
}

bool ArchiveWalk::advance(int64_t& jump) {
  jump = 0;
  if (direction_ > 0) {
    // The end is exclusive: a chunk that would start exactly at end_ is not entered.
    if (end_ != 0 && position_ + ArchiveLayout::kChunkSeconds >= end_) return false;
    position_ += ArchiveLayout::kChunkSeconds;
    return true;
  }
  const int64_t next = ArchiveLayout::chunkBefore(position_);
  if (end_ != 0 && next <= end_) return false;
  position_ = next;
  jump = next;
  return true;
}

int64_t ArchiveWalk::chunkFor(int64_t target) const {
  if (direction_ < 0) return ArchiveLayout::chunkBefore(target);
  return target - target % ArchiveLayout::kChunkSeconds;
}

void ArchiveWalk::moveTo(int64_t target, int64_t& jump) {
  jump = target;
  if (direction_ > 0) {
    position_ = chunkFor(target);
    // An end the target has already reached would stop the walk at the next advance, so it is
    // dropped.
    if (end_ != 0 && end_ <= target) end_ = 0;
  } else {
    position_ = target;
    if (end_ != 0 && end_ >= target) end_ = 0;
  }
}

void ArchiveWalk::turn(int d) {
  const int direction = d < 0 ? -1 : 1;
  if (direction == direction_) return;
  // Must be read before direction_ changes, because chunk interprets position_ by direction.
  const int64_t playing = chunk();
  direction_ = direction;
  if (direction < 0) {
    position_ = playing + ArchiveLayout::kChunkSeconds;
    if (end_ != 0 && end_ >= playing) end_ = 0;
  } else {
    position_ = playing;
    if (end_ != 0 && end_ < playing + ArchiveLayout::kChunkSeconds) end_ = 0;
  }
}

}  // namespace media
}  // namespace kestrova
