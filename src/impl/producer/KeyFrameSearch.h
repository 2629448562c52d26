#pragma once
// Finding key frames in a file's video track through a packet reader: the
// key frame at or before a time (jumps), and the key frame before the one
// just read (backward playback). The demuxer's index finds them: a seek
// with the backward flag lands on a key frame at or before the time asked
// for, and the key flag of the packet read there confirms it. Which time
// the index compares is the demuxer's: display times in most files, but
// decoding times in fragmented ones (moved by the track's first offset
// between the two when it has an edit), and with B-frames a key frame's
// display time lies after its decoding time, by a tick more or less from
// one key frame to the next where a camera's clock stamped them. So the
// key frame found is checked against the times it must not pass, and
// asked for again earlier when it does. Display times of other packets go
// back and forth in decoding order, so they are never compared with the
// time asked for. A search that fails puts the reader back where it was.
//
// Plain functions over an abstract reader; any thread, no state of its own.
#include <cstdint>

struct AVFormatContext;

namespace kestrova {
namespace media {

// What a search needs to know of one packet.
struct PacketInfo {
  int stream = -1;
  int64_t pts = 0;  // display time, track units
  int64_t dts = 0;  // decoding time, track units
  bool key = false;
};

class PacketReader {
public:
  virtual ~PacketReader() = default;
  // Positions the reader so that the searched stream's next packet is its
  // key frame with the latest display time at or before `pts`, or its first
  // packet when there is none; false when the reader cannot seek.
  virtual bool seekKey(int64_t pts) = 0;
  // The next packet in file order; false at the end or on an error.
  virtual bool read(PacketInfo& packet) = 0;
};

// A reader over an open demuxer, seeking in one of its streams.
class DemuxerPacketReader : public PacketReader {
public:
  DemuxerPacketReader(AVFormatContext* input, int stream) : input_(input), stream_(stream) {}
  bool seekKey(int64_t pts) override;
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
  // Packets of the stream read on from a key frame to find the one a reader
  // was at: far more than any distance between two key frames.
  static const int kMaxSteps = 100000;
  // Times lower than any a track holds: a seek there gives the first packet.
  static const int64_t kEarliest = INT64_MIN / 4;

  // Where a reader is: after the packet `last`, or, when nothing has been
  // read (`hasLast` false), at the track's start, `startPts`.
  struct Position {
    bool hasLast = false;
    PacketInfo last;
    int64_t startPts = 0;
  };

  // Leaves `reader` at the key frame of `stream` at or before `target`
  // (track units), read next, and fills `key`. A target before the first
  // key frame gives that one when the track starts with it (the demuxer's
  // answer; a caller that must not land after its target checks the target
  // against the track's start). False, with the reader put back at `from`,
  // when the reader lands on no key frame.
  static bool seekKeyAtOrBefore(PacketReader& reader, int stream, int64_t target, const Position& from,
                                PacketInfo& key);

  // Leaves `reader` at the key frame before `current`, a key frame just
  // read, and fills `key`; false at the start of the stream (the reader is
  // then anywhere).
  static bool seekKeyBefore(PacketReader& reader, int stream, const PacketInfo& current, PacketInfo& key);

  // Puts `reader` back at `at`; false when that packet is not found again.
  static bool restore(PacketReader& reader, int stream, const Position& at);

  // Seconds after the clip start, as a time in stream units of `timeBase`
  // (num/den; 0/0 counts as microseconds). Times further away than a
  // century are clamped, so no product overflows.
  static int64_t toStreamTime(int64_t seconds, int timeBaseNum, int timeBaseDen);

private:
  // The next packet of `stream`; false when none comes.
  static bool readOwn(PacketReader& reader, int stream, PacketInfo& packet);
  // Seeks to the key frame at or before `pts` and reads it; false when the
  // packet there is not a key frame.
  static bool findKey(PacketReader& reader, int stream, int64_t pts, PacketInfo& key);

  // How often a search asks the demuxer again for an earlier time, each
  // time twice as far back: enough to cross any span of times.
  static const int kMaxLowerings = 64;
  // Reads the key frame the demuxer gives for `target`, or for earlier
  // times while the one it gives is decoded after `maxDts`; `seekedTo` is
  // the time that gave it. False when there is none.
  static bool findKeyDecodedBy(PacketReader& reader, int stream, int64_t target, int64_t maxDts,
                               PacketInfo& key, int64_t& seekedTo);
  // The time to ask for after `target` gave `found`, too late: before both
  // of its times, `step` further back, and the step doubled.
  static int64_t lowered(int64_t target, const PacketInfo& found, int64_t& step);
};

}  // namespace media
}  // namespace kestrova
