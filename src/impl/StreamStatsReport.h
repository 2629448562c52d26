#pragma once
// Reception statistics of a video stream, given with onStatistics.

#include <cstdint>

#include "impl/StreamDescription.h"

namespace kestrova {
namespace media {

struct StreamStatsReport {
    const StreamDescription* stream = nullptr;
    int jitter = 0;  // inter-arrival jitter, microseconds
    int rate = 0;    // kilobytes per second over the first ten seconds (first report only)
    int good = 1;    // 1 while packet loss since the last report is at most 7 %
    // Since the stream started: packets missing from the numbering, and the
    // pictures passed on damaged (for the decoder to conceal) because of them.
    uint64_t lostPackets = 0;
    uint64_t damagedPictures = 0;
};

}  // namespace media
}  // namespace kestrova
