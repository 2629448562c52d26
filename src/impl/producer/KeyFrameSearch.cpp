#include "impl/producer/KeyFrameSearch.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace kestrova {
namespace media {

namespace {

const int64_t kMaxSeconds = 100LL * 366 * 24 * 3600;

}  // namespace

bool DemuxerPacketReader::seekKey(int64_t pts) {
  return av_seek_frame(input_, stream_, pts, AVSEEK_FLAG_BACKWARD) >= 0;
}

bool DemuxerPacketReader::read(PacketInfo& packet) {
  AVPacket* p = av_packet_alloc();
  if (p == nullptr) return false;
  const bool ok = av_read_frame(input_, p) >= 0;
  if (ok) {
    packet.stream = p->stream_index;
    packet.pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    packet.dts = p->dts != AV_NOPTS_VALUE ? p->dts : packet.pts;
    packet.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
  }
  av_packet_free(&p);
  return ok;
}

bool KeyFrameSearch::readOwn(PacketReader& reader, int stream, PacketInfo& packet) {
  for (int skipped = 0; skipped <= kMaxOtherPackets; ++skipped) {
    if (!reader.read(packet)) return false;
    if (packet.stream == stream) return true;
  }
  return false;
}

bool KeyFrameSearch::findKey(PacketReader& reader, int stream, int64_t pts, PacketInfo& key) {
  return reader.seekKey(pts) && readOwn(reader, stream, key) && key.key;
}

bool KeyFrameSearch::seekKeyAtOrBefore(PacketReader& reader, int stream, int64_t target, const Position& from,
                                       PacketInfo& key) {
  PacketInfo found;
  // The same seek again leaves the key frame to be read next.
  if (findKey(reader, stream, target, found) && reader.seekKey(target)) {
    key = found;
    return true;
  }
  restore(reader, stream, from);
  return false;
}

bool KeyFrameSearch::seekKeyBefore(PacketReader& reader, int stream, const PacketInfo& current, PacketInfo& key) {
  if (current.pts == INT64_MIN) return false;
  PacketInfo found;
  if (!findKey(reader, stream, current.pts - 1, found)) return false;
  // Before the first key frame the demuxer gives the first again.
  if (found.dts >= current.dts) return false;
  if (!reader.seekKey(current.pts - 1)) return false;
  key = found;
  return true;
}

bool KeyFrameSearch::restore(PacketReader& reader, int stream, const Position& at) {
  if (!at.hasLast) return reader.seekKey(at.startPts);
  // Key frames come in display order, so the one at or before the last
  // packet's display time precedes it in the file: read on up to it.
  if (!reader.seekKey(at.last.pts)) return false;
  for (int step = 0; step < kMaxSteps; ++step) {
    PacketInfo packet;
    if (!readOwn(reader, stream, packet)) return false;
    if (packet.dts == at.last.dts) return true;
    if (packet.dts > at.last.dts) return false;
  }
  return false;
}

int64_t KeyFrameSearch::toStreamTime(int64_t seconds, int timeBaseNum, int timeBaseDen) {
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  if (seconds < -kMaxSeconds) seconds = -kMaxSeconds;
  const AVRational us = {1, 1000000};
  if (timeBaseNum == 0 && timeBaseDen == 0) return seconds * 1000000;
  if (timeBaseNum <= 0 || timeBaseDen <= 0) return seconds * 1000000;
  return av_rescale_q(seconds * 1000000, us, AVRational{timeBaseNum, timeBaseDen});
}

}  // namespace media
}  // namespace kestrova
