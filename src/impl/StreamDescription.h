#pragma once
// One received stream as the engine describes it to its handler. Built by
// the producer; owned from then on by the stream's frame consumer, which
// deletes config (allocated with new[]) and then the description.

#include <map>
#include <string>

namespace kestrova {
namespace media {

enum MediaType : int { MEDIA_TYPE_AUDIO = 0, MEDIA_TYPE_VIDEO = 1 };

struct StreamDescription {
    int mediaType = MEDIA_TYPE_AUDIO;
    int reserved = 0;       // the producer's fourth construction argument
    std::string codecName;  // e.g. "H264", "MPEG4-GENERIC", "MP4V-ES", "JPEG"
    int clockRate = 0;      // RTP timestamp frequency or sample rate
    int bitsPerSample = 0;  // audio: 8 for 8000 Hz mono, else 16
    int channels = 0;       // audio
    unsigned char* config = nullptr;  // codec configuration bytes, or NULL
    unsigned int configLength = 0;
    int duration = 0;  // milliseconds, 0 when unknown
    std::map<std::string, std::string> parameters;  // stream metadata
};

}  // namespace media
}  // namespace kestrova
