#pragma once
// Finding key frames in a file's video track through a packet reader: the
// key frame at or before a time (jumps), and the key frame before the one
// just read (backward playback). Every step moves at least one frame back,
// so a search ends after at most as many steps as the track has frames
// between the target and the key frame, whatever the target.
//
// Plain functions over an abstract reader; any thread, no state of its own.
#include <cstdint>

struct AVFormatContext;

namespace kestrova {
namespace media {

// What a search needs to know of one packet.
struct PacketInfo {
  int stream = -1;
  int64_t pts = 0;
  bool key = false;
};

class PacketReader {
public:
  virtual ~PacketReader() = default;
  // Positions the reader so that the searched stream's next packet is its
  // last one at or before `pts` (any frame); false when there is none.
  virtual bool seek(int64_t pts) = 0;
  // The next packet in file order; false at the end or on an error.
  virtual bool read(PacketInfo& packet) = 0;
};

// A reader over an open demuxer, seeking in one of its streams.
class DemuxerPacketReader : public PacketReader {
public:
  DemuxerPacketReader(AVFormatContext* input, int stream) : input_(input), stream_(stream) {}
  bool seek(int64_t pts) override;
  bool read(PacketInfo& packet) override;

private:
  AVFormatContext* input_;
  int stream_;
};

class KeyFrameSearch {
public:
  // Packets of other streams read past before a search gives up on
  // finding one of its own after a seek.
  static const int kMaxOtherPackets = 4096;
  // Frames a search steps back over before it gives up: far more than any
  // distance between two key frames.
  static const int kMaxSteps = 100000;

  // The key frame of `stream` at or before `target` (stream units), in
  // `keyPts`; false when the stream has no key frame up to there. The
  // reader is left anywhere: seek to `keyPts` to read the key frame next.
  static bool keyAtOrBefore(PacketReader& reader, int stream, int64_t target, int64_t& keyPts);

  // The key frame before the packet at `currentPts`; false at the start of
  // the stream.
  static bool keyBefore(PacketReader& reader, int stream, int64_t currentPts, int64_t& keyPts);

  // Seconds after the clip start, as a time in stream units of `timeBase`
  // (num/den; 0/0 counts as microseconds). Times further away than a
  // century are clamped, so no product overflows.
  static int64_t toStreamTime(int64_t seconds, int timeBaseNum, int timeBaseDen);

private:
  // The next packet of `stream`; false when none comes.
  static bool readOwn(PacketReader& reader, int stream, PacketInfo& packet);
};

}  // namespace media
}  // namespace kestrova
