#pragma once
// The publisher's capture input: one FFmpeg format context that delivers the
// camera's video and the microphone's audio as packets. On Linux a named
// camera is a video4linux2 device and the microphone an ALSA device; both are
// opened as one input whose packets come in capture-time order. The test
// source (FFmpeg's lavfi test pattern and a sine tone, opened as camera and
// microphone) stands in for the devices where the machine has none.
//
// Used by one thread at a time (the publisher's run thread); the choice of
// source is process-wide and may be made from any thread.

#include <cstdint>
#include <map>
#include <string>

extern "C" {
#include <libavutil/rational.h>
struct AVFormatContext;
struct AVPacket;
}

namespace kestrova {
namespace client {

class CaptureInput {
public:
    // Capture settings, as the publisher names them: "video_size" (WxH),
    // "pixel_format" ("yuv420p" or "yuyv422", absent: planar YUV 4:2:0),
    // "frame_rate", "sample_rate", "channels", "audio_buffer_size"
    // (milliseconds of audio per packet), "rtbufsize".
    typedef std::map<std::string, std::string> Options;

    CaptureInput();
    ~CaptureInput();
    CaptureInput(const CaptureInput&) = delete;
    CaptureInput& operator=(const CaptureInput&) = delete;

    // The test source instead of devices for every later open: a test
    // pattern of the capture size and rate with a 440 Hz tone, ending after
    // `seconds` (0: never). Not reachable through any public interface.
    static void useTestSource(bool enabled, double seconds = 0);
    static bool testSourceInUse();
    // True when the chosen source can be opened on this machine at all
    // (FFmpeg has its input formats).
    static bool available();

    // Opens the devices (or the test source). False with a reason in
    // error() when it cannot.
    bool open(const std::string& videoDevice, const std::string& audioDevice, const Options& options);
    // The opened streams: audio (when there is a microphone) first, then
    // video, numbered from 0 as the packets' stream index gives them.
    int streamCount() const;
    // The first stream of video media type; -1 when there is none.
    int videoStream() const;
    // Time base of a stream; {0, 1} for one that does not exist.
    AVRational timeBase(int stream) const;
    // Capture start in microseconds (AV_NOPTS_VALUE when unknown).
    int64_t startTime() const;
    // av_dump_format of the opened input(s), to standard error.
    void describe() const;
    // The next packet in capture order, as av_read_frame: 0 or a negative
    // FFmpeg error.
    int read(AVPacket* packet);
    void close();

    const std::string& error() const { return error_; }

private:
    bool openTestSource(const Options& options);
    bool openDevices(const std::string& videoDevice, const std::string& audioDevice, const Options& options);
    bool openInput(AVFormatContext** context, const char* format, const std::string& url,
                   const Options& options);
    // The stream of the merged numbering: its context and index there.
    bool locate(int stream, AVFormatContext** context, int* index) const;
    int readFrom(AVFormatContext* context, AVPacket* packet, int firstIndex);

    AVFormatContext* video_ = nullptr;  // the camera (or the test pattern)
    AVFormatContext* audio_ = nullptr;  // the microphone beside it (or the test tone)
    AVPacket* pendingVideo_ = nullptr;
    AVPacket* pendingAudio_ = nullptr;
    bool videoEnded_ = false;
    bool audioEnded_ = false;
    std::string error_;
};

}  // namespace client
}  // namespace kestrova
