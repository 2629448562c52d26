/*
 * Turns the publisher's text and numbers into values for the capture and the push, and finds where
 * the encoder's first packet can be cut. The functions keep no state and do not call one another,
 * so they can be used in any order. The parser reports bad input by returning false and leaves its
 * output as it was.
 */
#include "client/PublisherSettings.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "impl/frame/VideoCodec.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace kestrova {
namespace client {
namespace publisher {

namespace {

// H.264 unit types, held in the low five bits of the byte after a start code: 0x65 & 0x1F is 5.
const int kIdrSlice = 5;
const int kSei = 6;

}  // namespace

bool parseVideoParameters(const std::string& text, VideoParameters* out) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t slash = text.find('/', pos);
        std::string piece = text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    // "640x480//I420/25" still gives three pieces, since the empty one was dropped; pieces after
    // the third are ignored.
    if (pieces.size() < 3) {
        std::fprintf(stderr, "Wrong number of video parameters\n");
        return false;
    }
    VideoParameters video;
    video.sizeText = pieces[0];
    if (std::sscanf(pieces[0].c_str(), "%dx%d", &video.width, &video.height) != 2 || video.width <= 0 ||
        video.height <= 0) {
        std::fprintf(stderr, "Invalid video size (%s)\n", pieces[0].c_str());
        return false;
    }
    video.format = pieces[1];
    video.frameRate = std::atoi(pieces[2].c_str());
    *out = video;
    return true;
}

PreviewSize previewSize(int width, int height) {
    PreviewSize size{width, height};
    if (height > 480) {
        size.height = 480;
        // 1280x720 gives 853 x 480, and 853 leaves 21 over a multiple of 32, so 11 is added: 864.
        // The 64-bit product keeps a large width from overflowing.
        size.width = static_cast<int>(static_cast<int64_t>(width) * 480 / height);
        if (size.width % 32 != 0) size.width += 32 - size.width % 32;
    }
    return size;
}

int64_t realTimeBufferSize(const VideoParameters& video) {
    // Widening the first factor makes the whole product 64-bit; 640x480 at 25 gives 15360000.
    return static_cast<int64_t>(video.width) * video.height * video.frameRate * 2;
}

int64_t captureTimeUs(int64_t packetTime, AVRational timeBase, int64_t start) {
    // Checked before the rescale, which would take the "no time" marker for a real time and cannot
    // work with a zero denominator.
    if (packetTime == AV_NOPTS_VALUE || timeBase.den == 0) return 0;
    int64_t t = av_rescale_q(packetTime, timeBase, AV_TIME_BASE_Q);
    return start == AV_NOPTS_VALUE ? t : t - start;
}

std::string timestampText(int64_t microseconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%ld.%d", static_cast<long>(microseconds / 1000000),
                  static_cast<int>(microseconds % 1000000));
    return text;
}

size_t leadingSeiLength(const uint8_t* data, size_t size) {
    bool sei = (size >= 4 && media::VideoCodec::startCode3At(data) && (data[3] & 0x1F) == kSei) ||
               (size >= 5 && media::VideoCodec::startCode4At(data) && (data[4] & 0x1F) == kSei);
    if (!sei) return 0;
    // The bound keeps the four start code bytes and the type byte inside the packet.
    for (size_t p = 0; p + 5 <= size; ++p) {
        if (media::VideoCodec::startCode4At(data + p) && (data[p + 4] & 0x1F) == kIdrSlice) return p;
    }
    return 0;
}

bool startsWithIdr(const uint8_t* data, size_t size) {
    return size >= 5 && media::VideoCodec::startCode4At(data) && (data[4] & 0x1F) == kIdrSlice;
}

}  // namespace publisher
}  // namespace client
}  // namespace kestrova
