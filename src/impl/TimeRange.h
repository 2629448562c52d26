#pragma once
// Oldest and newest frame time held in the frame cache; both {0, 0} when
// there is no cache or it is empty.

#include <sys/time.h>

namespace kestrova {
namespace media {

struct TimeRange {
    timeval first = {0, 0};
    timeval last = {0, 0};
};

}  // namespace media
}  // namespace kestrova
