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

bool DemuxerPacketReader::seek(int64_t pts) {
  return av_seek_frame(input_, stream_, pts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) >= 0;
}

bool DemuxerPacketReader::read(PacketInfo& packet) {
  AVPacket* p = av_packet_alloc();
  if (p == nullptr) return false;
  const bool ok = av_read_frame(input_, p) >= 0;
  if (ok) {
    packet.stream = p->stream_index;
    packet.pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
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

bool KeyFrameSearch::keyAtOrBefore(PacketReader& reader, int stream, int64_t target, int64_t& keyPts) {
  int64_t at = target;
  for (int step = 0; step < kMaxSteps; ++step) {
    PacketInfo packet;
    if (!reader.seek(at) || !readOwn(reader, stream, packet)) return false;
    // A reader that lands after the asked time has nothing at or before it.
    if (packet.pts > at) return false;
    if (packet.key) {
      keyPts = packet.pts;
      return true;
    }
    if (packet.pts == INT64_MIN) return false;
    // The frame before this one.
    at = packet.pts - 1;
  }
  return false;
}

bool KeyFrameSearch::keyBefore(PacketReader& reader, int stream, int64_t currentPts, int64_t& keyPts) {
  if (currentPts == INT64_MIN) return false;
  return keyAtOrBefore(reader, stream, currentPts - 1, keyPts);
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
