#include "impl/producer/KeyFrameSearch.h"

#include <algorithm>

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

bool KeyFrameSearch::findKeyDecodedBy(PacketReader& reader, int stream, int64_t target, int64_t maxDts,
                                      PacketInfo& key, int64_t& seekedTo) {
  int64_t step = 1;
  for (int attempt = 0; attempt < kMaxLowerings; ++attempt) {
    PacketInfo found;
    if (!findKey(reader, stream, target, found)) return false;
    if (found.dts <= maxDts) {
      key = found;
      seekedTo = target;
      return true;
    }
    // The demuxer compared other times than display times: ask again for
    // an earlier time, unless the track's first packet, a key frame, is
    // already decoded later (decoding times grow in file order).
    if (attempt == 0) {
      PacketInfo first;
      if (reader.seekKey(kEarliest) && readOwn(reader, stream, first) && first.key && first.dts > maxDts)
        return false;
    }
    target = lowered(target, found, step);
  }
  return false;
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
  if (current.pts <= kEarliest || current.dts <= kEarliest) return false;
  PacketInfo found;
  int64_t at = current.pts - 1;
  // Before the first key frame the demuxer gives the first again.
  if (!findKeyDecodedBy(reader, stream, current.pts - 1, current.dts - 1, found, at)) return false;
  if (!reader.seekKey(at)) return false;
  key = found;
  return true;
}

bool KeyFrameSearch::restore(PacketReader& reader, int stream, const Position& at) {
  if (!at.hasLast) return reader.seekKey(at.startPts);
  // Decoding times grow in file order: from a landing decoded no later than
  // the last packet, read on up to it. A landing decoded after it (a seek
  // by decoding times near a B-frame's display time) asks again earlier.
  int64_t target = at.last.pts;
  int64_t step = 1;
  for (int attempt = 0; attempt < kMaxLowerings; ++attempt) {
    PacketInfo packet;
    if (!reader.seekKey(target) || !readOwn(reader, stream, packet)) return false;
    if (packet.dts <= at.last.dts) {
      for (int n = 0; n < kMaxSteps; ++n) {
        if (packet.dts == at.last.dts) return true;
        if (packet.dts > at.last.dts || !readOwn(reader, stream, packet)) return false;
      }
      return false;
    }
    target = lowered(target, packet, step);
  }
  return false;
}

int64_t KeyFrameSearch::lowered(int64_t target, const PacketInfo& found, int64_t& step) {
  const int64_t lower = std::min(target, std::min(found.dts, found.pts));
  const int64_t next = lower < kEarliest + step ? kEarliest : lower - step;
  if (step < (INT64_C(1) << 60)) step *= 2;
  return next;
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
