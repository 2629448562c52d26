#pragma once
// Reception statistics of a video stream, given with onStatistics.

#include "impl/StreamDescription.h"

namespace kestrova {
namespace media {

struct StreamStatsReport {
    const StreamDescription* stream = nullptr;
    int jitter = 0;  // inter-arrival jitter, microseconds
    int rate = 0;    // kilobytes per second over the first ten seconds (first report only)
    int good = 1;    // 1 while packet loss since the last report is at most 7 %
};

}  // namespace media
}  // namespace kestrova
