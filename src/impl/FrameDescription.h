#pragma once
// One frame handed to the handler's onFrame; built on the consumer's stack
// and valid only during the call.

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "impl/StreamDescription.h"

namespace kestrova {
namespace media {

struct FrameDescription {
    const StreamDescription* stream = nullptr;
    // Audio: 16-bit PCM in data[0], its byte count in linesize[0].
    // Decoded video: planes 0-2; the decoder's frame object in data[3] with
    // linesize[3] = 0x41564652. Undecoded video: the received bytes in
    // data[0], their count in linesize[0].
    uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
    int linesize[4] = {0, 0, 0, 0};
    int width = 0;
    int height = 0;
    float aspectRatio = 0.0f;  // display aspect ratio, 0 when unknown
    const timeval* time = nullptr;
    std::string metadata;  // object metadata, empty when there is none
};

}  // namespace media
}  // namespace kestrova
