/*
 * Opens a camera and an optional microphone as two FFmpeg inputs, or a generated pattern and tone
 * in their place, and merges their packets into one sequence. A process-wide switch, read when
 * open runs, picks between the real devices and the generated source. Both paths go through
 * openInput and fill video_ and audio_, which the other methods present as one list of streams,
 * audio first. read keeps one packet of each input in hand and gives out the earlier. close drops
 * the inputs, the packets in hand and the error text, and open begins with it, so an object can be
 * reopened.
 */
#include "client/CaptureInput.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace kestrova {
namespace client {

namespace {

// Shared by every CaptureInput of the process. A change reaches the next open; inputs already open
// stay as they are.
std::atomic<bool> gTestSource{false};
std::atomic<double> gTestSeconds{0};

// An option that is present but empty counts as missing and gives the fallback.
std::string option(const CaptureInput::Options& options, const char* key, const char* fallback) {
    auto it = options.find(key);
    return it == options.end() || it->second.empty() ? fallback : it->second;
}

std::string ffmpegError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

void registerDevices() {
    // The initialiser of a function-local static runs once, even when several threads arrive
    // together, so repeated calls cost nothing.
    static const bool registered = [] {
        avdevice_register_all();
        return true;
    }();
    (void)registered;
}

// Microseconds of a packet's decoding time (its presentation time when it
// has none); AV_NOPTS_VALUE when it carries neither.
int64_t packetMicroseconds(const AVPacket* packet, AVRational timeBase) {
    // Decoding times are preferred because they rise from packet to packet, while presentation
    // times can jump back where frames are reordered. Example: 384 in a time base of 1/16000 gives
    // 24000 microseconds.
    int64_t t = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (t == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return av_rescale_q(t, timeBase, AV_TIME_BASE_Q);
}

}  // namespace

CaptureInput::CaptureInput() = default;

CaptureInput::~CaptureInput() { close(); }

void CaptureInput::useTestSource(bool enabled, double seconds) {
    // The duration is stored before the switch, so a thread that sees the source enabled also
    // finds its duration.
    gTestSeconds = seconds;
    gTestSource = enabled;
}

bool CaptureInput::testSourceInUse() { return gTestSource; }

// Tells only whether this FFmpeg has the input format; no device is looked for or opened.
bool CaptureInput::available() {
    registerDevices();
    if (gTestSource) return av_find_input_format("lavfi") != nullptr;
    return av_find_input_format("video4linux2") != nullptr;
}

bool CaptureInput::open(const std::string& videoDevice, const std::string& audioDevice, const Options& options) {
    close();
    registerDevices();
    return gTestSource ? openTestSource(options) : openDevices(videoDevice, audioDevice, options);
}

// On success the caller owns *context; on failure it is null and error_ holds the reason.
bool CaptureInput::openInput(AVFormatContext** context, const char* format, const std::string& url,
                             const Options& options) {
    const AVInputFormat* input = av_find_input_format(format);
    if (input == nullptr) {
        error_ = std::string("No capture input \"") + format + "\" in this FFmpeg";
        return false;
    }
    AVDictionary* dictionary = nullptr;
    for (const auto& entry : options) av_dict_set(&dictionary, entry.first.c_str(), entry.second.c_str(), 0);
    int ret = avformat_open_input(context, url.c_str(), input, &dictionary);
    // avformat_open_input leaves the options it did not recognise in the dictionary, so it is
    // freed on success and failure alike. Those leftovers are not reported.
    av_dict_free(&dictionary);
    if (ret < 0) {
        error_ = "Could not open " + url + ": " + ffmpegError(ret);
        *context = nullptr;
        return false;
    }
    ret = avformat_find_stream_info(*context, nullptr);
    if (ret < 0) {
        error_ = "No stream information in " + url + ": " + ffmpegError(ret);
        avformat_close_input(context);
        return false;
    }
    return true;
}

bool CaptureInput::openTestSource(const Options& options) {
    const std::string size = option(options, "video_size", "640x480");
    const std::string rate = option(options, "frame_rate", "25");
    const std::string pixels = option(options, "pixel_format", "yuv420p");
    const int sampleRate = std::atoi(option(options, "sample_rate", "16000").c_str());
    const int channels = std::atoi(option(options, "channels", "2").c_str());
    const int bufferMs = std::atoi(option(options, "audio_buffer_size", "24").c_str());
    if (sampleRate <= 0 || bufferMs <= 0 || (channels != 1 && channels != 2)) {
        error_ = "Unsupported audio settings for the test source";
        return false;
    }
    char duration[64] = "";
    // Left empty for zero or less, which makes both generators run without end. With 1.5 seconds
    // the text is ":duration=1.5".
    if (gTestSeconds > 0) std::snprintf(duration, sizeof duration, ":duration=%g", gTestSeconds.load());
    // A tone as the microphone and a pattern as the camera, each a filter graph of one output:
    // FFmpeg's lavfi device leaks buffered frames of a graph with several outputs at close.
    char tone[256];
    char pattern[256];
    // The frame size follows from the buffer length: 16000 samples per second and 24 ms give 384
    // samples per packet.
    int a = std::snprintf(tone, sizeof tone,
                          "sine=frequency=440:sample_rate=%d:samples_per_frame=%d%s,"
                          "aformat=sample_fmts=s16:channel_layouts=%s",
                          sampleRate, sampleRate * bufferMs / 1000, duration, channels == 2 ? "stereo" : "mono");
    int v = std::snprintf(pattern, sizeof pattern, "testsrc=size=%s:rate=%s%s,format=%s", size.c_str(),
                          rate.c_str(), duration, pixels.c_str());
    // snprintf returns the length the full text would have had, so a result as large as the array
    // means the graph was cut short.
    if (a <= 0 || a >= static_cast<int>(sizeof tone) || v <= 0 || v >= static_cast<int>(sizeof pattern)) {
        error_ = "Capture settings too long";
        return false;
    }
    if (!openInput(&video_, "lavfi", pattern, Options())) return false;
    if (!openInput(&audio_, "lavfi", tone, Options())) {
        // Closes just this input instead of calling close(), which would also erase the error_ the
        // caller is to read.
        avformat_close_input(&video_);
        return false;
    }
    return true;
}

bool CaptureInput::openDevices(const std::string& videoDevice, const std::string& audioDevice,
                               const Options& options) {
    // Only options the caller gave are passed on; unlike the test source, no defaults are filled
    // in here.
    Options camera;
    for (const char* key : {"video_size", "pixel_format"}) {
        auto it = options.find(key);
        if (it != options.end()) camera[key] = it->second;
    }
    auto rate = options.find("frame_rate");
    // The camera input knows this option under another spelling, so it is renamed on the way.
    if (rate != options.end()) camera["framerate"] = rate->second;
    if (!openInput(&video_, "video4linux2", videoDevice, camera)) return false;
    // Without a microphone the capture is video only, and audio_ stays null.
    if (audioDevice.empty()) return true;
    Options microphone;
    for (const char* key : {"sample_rate", "channels"}) {
        auto it = options.find(key);
        if (it != options.end()) microphone[key] = it->second;
    }
    if (!openInput(&audio_, "alsa", audioDevice, microphone)) {
        avformat_close_input(&video_);
        return false;
    }
    return true;
}

int CaptureInput::streamCount() const {
    int count = 0;
    if (audio_ != nullptr) count += static_cast<int>(audio_->nb_streams);
    if (video_ != nullptr) count += static_cast<int>(video_->nb_streams);
    return count;
}

// Maps a number of the joint list to an input and its own index. With one audio and one video
// stream, 1 becomes 1 - 1 = 0 in video_. The order must match the offset that read adds to camera
// packets.
bool CaptureInput::locate(int stream, AVFormatContext** context, int* index) const {
    if (stream < 0) return false;
    if (audio_ != nullptr) {
        if (stream < static_cast<int>(audio_->nb_streams)) {
            *context = audio_;
            *index = stream;
            return true;
        }
        stream -= static_cast<int>(audio_->nb_streams);
    }
    if (video_ == nullptr || stream >= static_cast<int>(video_->nb_streams)) return false;
    *context = video_;
    *index = stream;
    return true;
}

int CaptureInput::videoStream() const {
    for (int i = 0; i < streamCount(); ++i) {
        AVFormatContext* context = nullptr;
        int index = 0;
        if (locate(i, &context, &index) && context->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            return i;
    }
    return -1;
}

AVRational CaptureInput::timeBase(int stream) const {
    AVFormatContext* context = nullptr;
    int index = 0;
    // A numerator of zero marks a stream number that does not exist.
    if (!locate(stream, &context, &index)) return AVRational{0, 1};
    return context->streams[index]->time_base;
}

// The earlier of the known start times, in microseconds; AV_NOPTS_VALUE when neither input has
// one.
int64_t CaptureInput::startTime() const {
    int64_t start = AV_NOPTS_VALUE;
    for (AVFormatContext* context : {video_, audio_}) {
        if (context == nullptr || context->start_time == AV_NOPTS_VALUE) continue;
        if (start == AV_NOPTS_VALUE || context->start_time < start) start = context->start_time;
    }
    return start;
}

void CaptureInput::describe() const {
    if (audio_ != nullptr) av_dump_format(audio_, 0, audio_->url, 0);
    if (video_ != nullptr) av_dump_format(video_, audio_ != nullptr ? 1 : 0, video_->url, 0);
}

int CaptureInput::readFrom(AVFormatContext* context, AVPacket* packet, int firstIndex) {
    int ret = av_read_frame(context, packet);
    // Moves the index into the joint numbering, which timeBase expects when read compares the two
    // packets.
    if (ret >= 0) packet->stream_index += firstIndex;
    return ret;
}

int CaptureInput::read(AVPacket* packet) {
    if (video_ == nullptr) return AVERROR(EINVAL);
    if (audio_ == nullptr) return av_read_frame(video_, packet);
    // Camera and microphone: one packet of each in hand, the earlier first.
    const int videoFirst = static_cast<int>(audio_->nb_streams);
    if (pendingVideo_ == nullptr) pendingVideo_ = av_packet_alloc();
    if (pendingAudio_ == nullptr) pendingAudio_ = av_packet_alloc();
    if (pendingVideo_ == nullptr || pendingAudio_ == nullptr) return AVERROR(ENOMEM);
    // A packet without data is an empty slot. Only the slot given out by the last call is
    // refilled, so the other packet keeps its place.
    if (!videoEnded_ && pendingVideo_->data == nullptr) {
        int ret = readFrom(video_, pendingVideo_, videoFirst);
        if (ret < 0) return ret;  // the camera is the stream: its end ends the capture
    }
    // Any failed microphone read ends the audio until close, and the camera goes on alone.
    if (!audioEnded_ && pendingAudio_->data == nullptr && readFrom(audio_, pendingAudio_, 0) < 0)
        audioEnded_ = true;
    AVPacket* next = pendingVideo_;
    if (pendingAudio_->data != nullptr) {
        int64_t v = packetMicroseconds(pendingVideo_, timeBase(pendingVideo_->stream_index));
        int64_t a = packetMicroseconds(pendingAudio_, timeBase(pendingAudio_->stream_index));
        // With video at 40000 and audio at 24000 the audio goes first; the next audio, at 48000,
        // then lets the video pass. Equal times favour the video, and a video packet without a
        // time lets the audio go ahead.
        if (v == AV_NOPTS_VALUE || (a != AV_NOPTS_VALUE && a < v)) next = pendingAudio_;
    }
    // Moving hands the data to the caller and resets the source, which marks that slot empty for
    // the next call.
    av_packet_move_ref(packet, next);
    return 0;
}

void CaptureInput::close() {
    // av_packet_free accepts a null packet and sets the pointer to null, so closing twice, or
    // before any read, does no harm.
    av_packet_free(&pendingVideo_);
    av_packet_free(&pendingAudio_);
    if (video_ != nullptr) avformat_close_input(&video_);
    if (audio_ != nullptr) avformat_close_input(&audio_);
    videoEnded_ = false;
    audioEnded_ = false;
    error_.clear();
}

}  // namespace client
}  // namespace kestrova
