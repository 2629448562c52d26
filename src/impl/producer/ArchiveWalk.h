#pragma once
// Which 30-second chunk of an archive plays, and which comes next, for a
// request (start, end, direction) and the direction turns made meanwhile.
//
// The position is what the controller compares frame times with: going
// forward the start of the chunk that plays (frames at or after it show);
// going backward the time playback started from or, after the first chunk,
// the end of the chunk that plays (frames at or before it show). The end
// (0: none) is where playback stops, in the direction it was asked for.
//
// A plain value; the producer guards it with its lock.
#include <cstdint>

namespace kestrova {
namespace media {

class ArchiveWalk {
public:
  ArchiveWalk() = default;
  // A request from `start` (seconds since the epoch, not 0) to `end` (0:
  // none). `jump` receives the time to jump to in the first chunk, 0 for
  // none (a forward start on a chunk boundary).
  ArchiveWalk(int64_t start, int64_t end, bool backward, int64_t& jump);

  int direction() const { return direction_; }
  int64_t position() const { return position_; }
  int64_t end() const { return end_; }
  // Start time of the chunk file to open.
  int64_t chunk() const;

  // Moves to the next chunk in the direction of play at the end of the one
  // that played; false when the requested end is reached there. `jump` is
  // where to start in the new chunk (backward: its end), 0 for its start.
  bool advance(int64_t& jump);

  // Play goes on from `target` (seconds since the epoch) in the direction
  // of play, as a request starting there would: chunk() is then the chunk
  // that holds it, `jump` where to start in it. An end that does not lie
  // beyond the target in the direction of play no longer applies.
  void moveTo(int64_t target, int64_t& jump);
  // The chunk moveTo(target) would play.
  int64_t chunkFor(int64_t target) const;

  // Play goes on in direction `d` (< 0 backward) from the chunk that plays.
  // An end that does not lie beyond this chunk in the new direction no
  // longer applies and is dropped.
  void turn(int d);

private:
  int direction_ = 1;
  int64_t position_ = 0;
  int64_t end_ = 0;
};

}  // namespace media
}  // namespace kestrova
