#pragma once
// One received frame, shared between the stages of a player through
// CPMediaFrame handles. Filled by the consumer that makes it (on the feeding
// thread) before it is handed over; afterwards only the frame cache writes
// `marked`, under its own mutex.
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrova {
namespace media {

class FrameMemoryCounter;

class MediaFrame {
public:
  // Zeroed bytes kept after the frame bytes: decoders may read ahead.
  static constexpr size_t kPadding = 128;

  explicit MediaFrame(FrameMemoryCounter* memoryCounter);
  virtual ~MediaFrame();

  MediaFrame(const MediaFrame&) = delete;
  MediaFrame& operator=(const MediaFrame&) = delete;

  // Replaces the data with a block of `bytes` + kPadding bytes whose padding
  // is zeroed; size becomes `bytes`. False (and no data) when out of memory.
  bool allocate(size_t bytes);
  // allocate(bytes) and copy `bytes` bytes from `src`.
  bool assign(const uint8_t* src, size_t bytes);

  // Adds the frame's size to `counter` once; the frame subtracts it again when
  // it is destroyed. Returns false when the frame was already counted.
  bool countIn(FrameMemoryCounter* counter);
  bool isCounted() const { return countedIn_ != nullptr; }

  uint8_t* data;
  uint64_t size;
  int mediaType;  // 0 audio, 1 video
  struct timeval time;
  bool notKey;
  // H.264 and HEVC: the frame is parameter sets and a single unit, each
  // behind a start code, so no SEI unit trails its picture.
  bool singleUnit;
  bool marked;
  // Decoded for the pictures after it, never shown: a file's pre-roll,
  // before the start its edit list gives.
  bool preRoll;
  // Some of the frame's bytes were lost on the way (a packet of it, or its
  // tail cut to the receive buffer): what arrived is passed on for the
  // decoder to conceal the rest.
  bool damaged;
  std::string metadata;
  int64_t sequenceNumber;
  FrameMemoryCounter* memoryCounter;  // the controller's; not owned

private:
  void freeData();

  FrameMemoryCounter* countedIn_;
};

}  // namespace media
}  // namespace kestrova
