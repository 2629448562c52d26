#pragma once
// The publisher's arithmetic and byte rules, kept apart from the capture and
// the push so that they can be checked alone: the video parameters text, the
// preview size, the capture buffer size, capture times and their text, and
// the cuts of the encoder's first packet. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

namespace kestrova {
namespace client {
namespace publisher {

struct VideoParameters {
    std::string sizeText;  // "WxH" as given
    int width = 0;
    int height = 0;
    std::string format;    // "I420", "YUY2" or another name
    int frameRate = 0;
};

// "WxH/format/rate" (empty pieces skipped). False after printing "Wrong
// number of video parameters\n" or "Invalid video size (%s)\n".
bool parseVideoParameters(const std::string& text, VideoParameters* out);

struct PreviewSize {
    int width = 0;
    int height = 0;
};

// The capture size, or at most 480 lines high with the width scaled and
// raised to a multiple of 32.
PreviewSize previewSize(int width, int height);

// Bytes of the capture's real-time buffer: width x height x rate x 2.
int64_t realTimeBufferSize(const VideoParameters& video);

// Microseconds since the capture's start of a packet time in its stream's
// time base; 0 for a packet without a time. start: microseconds or
// AV_NOPTS_VALUE.
int64_t captureTimeUs(int64_t packetTime, AVRational timeBase, int64_t start);

// "%ld.%d" of seconds and microseconds: 12 s + 40000 us is "12.40000".
std::string timestampText(int64_t microseconds);

// Bytes to drop from the encoder's first packet: when it starts with an SEI
// unit (behind a three- or four-byte start code), everything before the
// first 00 00 00 01 + IDR slice; 0 when there is none.
size_t leadingSeiLength(const uint8_t* data, size_t size);

// True when the bytes start with 00 00 00 01 and an IDR slice.
bool startsWithIdr(const uint8_t* data, size_t size);

}  // namespace publisher
}  // namespace client
}  // namespace kestrova
