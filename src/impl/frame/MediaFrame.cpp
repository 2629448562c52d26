/*
 * Owns the malloc'ed frame bytes and links their size to a memory counter. Once countIn has taken
 * a reference and added the size, allocate and assign refuse to change the frame, and the
 * destructor gives back both.
 */
#include "impl/frame/MediaFrame.h"

#include <cstdlib>
#include <cstring>

#include "impl/frame/FrameMemoryCounter.h"

namespace kestrova {
namespace media {

MediaFrame::MediaFrame(FrameMemoryCounter* counter)
    : data(nullptr),
      size(0),
      mediaType(0),
      time{0, 0},
      notKey(false),
      singleUnit(false),
      marked(false),
      preRoll(false),
      damaged(false),
      sequenceNumber(0),
      memoryCounter(counter),
      countedIn_(nullptr) {}

MediaFrame::~MediaFrame() {
  if (countedIn_ != nullptr) {
    // The bytes go back before the reference, because release may delete the counter.
    countedIn_->subtract(size);
    countedIn_->release();
  }
  freeData();
}

void MediaFrame::freeData() {
  free(data);
  data = nullptr;
}

bool MediaFrame::allocate(size_t bytes) {
  // A counted frame keeps its size: the counter must get back what it got.
  if (countedIn_ != nullptr) return false;
  freeData();
  // Cleared before malloc, so a failed allocation leaves size 0 with the null data.
  size = 0;
  data = static_cast<uint8_t*>(malloc(bytes + kPadding));
  if (data == nullptr) return false;
  memset(data + bytes, 0, kPadding);
  size = bytes;
  return true;
}

bool MediaFrame::assign(const uint8_t* src, size_t bytes) {
  if (!allocate(bytes)) return false;
  if (bytes != 0) memcpy(data, src, bytes);
  return true;
}

bool MediaFrame::countIn(FrameMemoryCounter* counter) {
  if (countedIn_ != nullptr || counter == nullptr) return false;
  counter->retain();
  countedIn_ = counter;
  counter->add(size);
  return true;
}

}  // namespace media
}  // namespace kestrova
