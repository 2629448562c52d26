// Publisher: capture, H.264 encoding and the XRECORD push, on the thread
// that calls ks_publisher_run. ks_publisher_stop and ks_publisher_set_callbacks
// come from any thread: the stop request is atomic, the callback table is
// guarded by the callback mutex and every callback is made with it released.

#include "ks_publisher.h"

#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "client/CaptureInput.h"
#include "client/PublisherSettings.h"
#include "client/XRecordSender.h"
#include "impl/Mutex.h"
#include "impl/net/NetUtils.h"

using kestrova::client::CaptureInput;
using kestrova::media::MutexGuard;
using kestrova::media::OperationResult;
using kestrova::client::XRecordSender;
namespace settings = kestrova::client::publisher;

// Connects to a receiver, captures audio and video, and pushes each as timestamped blocks until a
// stop, a failed push or a failed read. ks_publisher_run fills this context step by step, then
// hands each captured packet to handleVideo, which converts, previews and encodes it, or to
// handleAudio, which sends it as it is; both end in push. The encoder and buffers belong to the
// running thread and are used without a lock, so a context carries one run at a time. releaseRun
// empties it again on every way out once set-up has begun.
struct ks_publisher_context_t {
    CaptureInput* capture = nullptr;
    char** firstList = nullptr;
    char** secondList = nullptr;
    char** thirdList = nullptr;
    bool inputFormat = false;  // the capture layer's input exists
    // Set just when the device delivers YUYV422; NULL means captured pictures are already YUV420P
    // and go to the encoder without a copy into `converted`.
    SwsContext* conversion = nullptr;
    AVFrame* converted = nullptr;
    // NULL when the host gave no preview buffer; handleVideo takes that as "no preview" and skips
    // both the scaling and the callback.
    SwsContext* previewScaler = nullptr;
    AVFrame* preview = nullptr;
    AVCodecContext* encoder = nullptr;
    int width = 0;
    int height = 0;
    // Owns no pixels: handleVideo points it into the captured packet, so its data is valid only
    // until that packet is unreferenced.
    AVFrame* picture = nullptr;
    int bitrate = 0;
    int encoderFrameRate = 0;
    // Starts with a gap of extradata_size bytes, followed by the encoded packet. Parameter sets
    // can then be put in front of an IDR without moving the packet.
    uint8_t* output = nullptr;
    int64_t outputSize = 0;
    // True until the first packet has been framed; only that packet is searched for a leading SEI
    // to cut.
    bool firstPacket = false;
    XRecordSender* sender = nullptr;
    std::mutex senderMutex;  // sender's creation and deletion against ks_publisher_stop
    std::atomic<bool> stop{false};
    ks_publisher_callbacks_t callbacks{};
    void* clientData = nullptr;
    kestrova::media::Mutex* callbackMutex = nullptr;
};

namespace {

const int kEncoderFrameRate = 30;
const int kMaxPreviewHeight = 480;
// Shortest interval between two on_audio_samples calls, in microseconds: 100 ms, so about ten a
// second at most.
const int64_t kAudioSamplesEveryUs = 100000;
const int kAudioSamplesMax = 32;

// Expects a malloc'ed array of malloc'ed strings that ends with a NULL entry; without that entry
// the loop would run past the array. The caller's pointer is reset, so a second call on the same
// list does nothing.
void freeList(char**& list) {
    if (list == nullptr) return;
    for (char** entry = list; *entry != nullptr; ++entry) std::free(*entry);
    std::free(list);
    list = nullptr;
}

// Copies the table and its client data under one lock, so a caller never pairs the old table with
// new client data. A callback can still be called from such a copy just after
// ks_publisher_set_callbacks returned, so the previous client data has to outlive a call in
// progress.
ks_publisher_callbacks_t callbacksOf(ks_publisher_context_t* context, void** clientData) {
    MutexGuard lock(context->callbackMutex);
    *clientData = context->clientData;
    return context->callbacks;
}

// Reports an error to the host; the text, which may quote a peer's, is at most 255 characters
// and holds no control character.
void reportError(ks_publisher_context_t* context, int code, const std::string& text) {
    void* clientData = nullptr;
    ks_publisher_callbacks_t callbacks = callbacksOf(context, &clientData);
    // Control characters are removed before the cut, so the 255 characters count only what is
    // kept. The string is a temporary that dies when the callback returns; a host that wants to
    // keep the text must copy it.
    if (callbacks.on_error != nullptr)
        callbacks.on_error(code, kestrova::media::withoutControlCharacters(text).substr(0, 255).c_str(), clientData);
}

// Takes ownership of `sender` and deletes the one before it; NULL just removes it. The pointer is
// swapped under the mutex, so ks_publisher_stop either finishes its interrupt() before the swap or
// no longer sees the old sender.
void setSender(ks_publisher_context_t* context, XRecordSender* sender) {
    XRecordSender* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(context->senderMutex);
        old = context->sender;
        context->sender = sender;
    }
    // Outside the lock, so a stop request does not have to wait for the destructor.
    delete old;
}

// Only paces on_audio_samples; the timestamps sent to the receiver come from the capture's own
// clock.
int64_t wallClockUs() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// Everything a run created, so that the next run starts clean.
void releaseRun(ks_publisher_context_t* context) {
    // May find a run that was set up only in part, or one already released, since
    // ks_publisher_destroy calls this again. Every step therefore accepts NULL and leaves NULL
    // behind.
    if (context->capture != nullptr) {
        context->capture->close();
        delete context->capture;
        context->capture = nullptr;
    }
    setSender(context, nullptr);
    avcodec_free_context(&context->encoder);
    av_frame_free(&context->picture);
    av_free(context->output);
    context->output = nullptr;
    context->outputSize = 0;
    av_frame_free(&context->converted);
    sws_freeContext(context->conversion);
    // sws_freeContext takes the pointer by value and cannot clear it, unlike av_frame_free and
    // avcodec_free_context; a pointer left here would be freed twice by the next release.
    context->conversion = nullptr;
    sws_freeContext(context->previewScaler);
    context->previewScaler = nullptr;
    av_frame_free(&context->preview);  // the host's buffer stays the host's
}

// Lets each failing set-up step release what exists so far and return -1 in one statement.
int failSetUp(ks_publisher_context_t* context) {
    releaseRun(context);
    return -1;
}

AVFrame* newPicture(int width, int height, AVPixelFormat format) {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return nullptr;
    frame->width = width;
    frame->height = height;
    frame->format = format;
    // av_frame_free also sets `frame` to NULL, so a failed buffer allocation reaches the caller as
    // NULL, just like a failed frame allocation.
    if (av_frame_get_buffer(frame, 0) < 0) av_frame_free(&frame);
    return frame;
}

// Reads bitrate, encoderFrameRate, width and height from the context, so they must be set first.
// On failure the caller cleans up through failSetUp.
bool openEncoder(ks_publisher_context_t* context) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        std::fprintf(stderr, "H264 codec not found");
        return false;
    }
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    if (encoder == nullptr) return false;
    // Stored before anything else can fail, so releaseRun frees the encoder on the error paths
    // below.
    context->encoder = encoder;
    // One tick is one picture at the nominal rate: 1000000 / 30 gives 33333, so a tick lasts 33333
    // microseconds. handleVideo rescales capture times to this unit.
    encoder->time_base = AVRational{1000000 / context->encoderFrameRate, 1000000};
    // Without B-frames packets come out in picture order, so handleVideo can label each with the
    // time of the picture just sent.
    encoder->max_b_frames = 0;
    encoder->bit_rate = context->bitrate;
    encoder->bit_rate_tolerance = static_cast<int>(context->bitrate * 1.5);
    encoder->gop_size = 30;
    encoder->width = context->width;
    encoder->height = context->height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    // Moves the parameter sets out of the stream into extradata. frameBlock relies on this when it
    // puts them in front of each IDR, which lets a receiver start decoding there.
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // A codec that lacks one of these private options is still used: the failure is logged and the
    // setting left at its default.
    if (av_opt_set(encoder->priv_data, "profile", "baseline", 0) < 0)
        std::fprintf(stderr, "Failed to set H264 profile to 'baseline'\n");
    if (av_opt_set_int(encoder->priv_data, "intra-refresh", 0, 0) < 0)
        std::fprintf(stderr, "Failed to set x264 intra-refresh\n");
    if (av_opt_set(encoder->priv_data, "preset", "faster", 0) < 0)
        std::fprintf(stderr, "Failed to set x264 preset 'fast'\n");
    // zerolatency turns off the encoder's look-ahead, so handleVideo can expect a packet right
    // after sending a picture.
    if (av_opt_set(encoder->priv_data, "tune", "animation+zerolatency", 0) < 0)
        std::fprintf(stderr, "Failed to set x264 tune 'zerolatency'\n");
    if (avcodec_open2(encoder, codec, nullptr) < 0) {
        std::fprintf(stderr, "Could't open H264 encoder\n");
        return false;
    }
    return true;
}

// One encoded packet into a block behind the extradata gap of the output
// buffer; false when it does not fit. *block and *blockSize name the bytes
// to push: the packet, or the parameter sets and the packet for an IDR.
bool frameBlock(ks_publisher_context_t* context, const AVPacket* packet, uint8_t** block, int64_t* blockSize) {
    const int64_t extra = context->encoder->extradata_size;
    // Checked with the gap included, even for a packet that will not need the parameter sets. With
    // 40 bytes of extradata and a 5000-byte packet, the buffer needs at least 5040 bytes.
    if (packet->size <= 0 || extra + packet->size > context->outputSize) return false;
    uint8_t* start = context->output + extra;
    std::memcpy(start, packet->data, static_cast<size_t>(packet->size));
    size_t size = static_cast<size_t>(packet->size);
    if (context->firstPacket) {
        size_t cut = settings::leadingSeiLength(start, size);
        if (cut > 0) {
            // memmove because source and target overlap. The rest moves down to `start`, so it
            // still lies directly behind the gap.
            std::memmove(start, start + cut, size - cut);
            size -= cut;
        }
        context->firstPacket = false;
    }
    // Comes after the SEI cut, since the test looks at the start of the block. In the example
    // above, an IDR gives a block of 5040 bytes from the start of the buffer, and another picture
    // 5000 bytes from offset 40. Either way the block lies in the shared buffer and is overwritten
    // by the next packet.
    if (settings::startsWithIdr(start, size) && extra > 0) {
        std::memcpy(context->output, context->encoder->extradata, static_cast<size_t>(extra));
        *block = context->output;
        *blockSize = extra + static_cast<int64_t>(size);
    } else {
        *block = start;
        *blockSize = static_cast<int64_t>(size);
    }
    return true;
}

// Pushes a block; false (after reporting) when the push failed.
bool push(ks_publisher_context_t* context, const uint8_t* data, int64_t size, const char* type,
          const std::string& timestamp) {
    XRecordSender::Headers headers{{"Content-Type", type}, {"Timestamp", timestamp}};
    OperationResult result;
    // Narrowing to int loses nothing: a video block fits the output buffer, whose size came from
    // an int, and an audio size is an int already.
    context->sender->sendBlock(result, data, static_cast<int>(size), &headers);
    if (result.code == 0) return true;
    // A send that ks_publisher_stop cut short is the stop, not a failure of the push.
    if (context->stop) return false;
    std::fprintf(stderr, "Post error: %s\n", result.message.c_str());
    reportError(context, result.code, "Post error: " + result.message);
    return false;
}

// What a handler tells the loop in ks_publisher_run: kGoOn also covers a picture that was dropped,
// kLeave ends the run.
enum LoopStep { kGoOn, kLeave };

LoopStep handleVideo(ks_publisher_context_t* context, AVPacket* captured, int64_t t, const std::string& timestamp,
                     AVPixelFormat capturedFormat) {
    AVFrame* picture = context->picture;
    // Filling the arrays only computes plane pointers and reads no pixels, so the size can be
    // checked afterwards. A 640x480 picture needs 460800 bytes as YUV420P and 614400 as YUYV422; a
    // shorter packet is dropped and the run goes on.
    if (av_image_fill_arrays(picture->data, picture->linesize, captured->data, capturedFormat, context->width,
                             context->height, 1) < 0 ||
        av_image_get_buffer_size(capturedFormat, context->width, context->height, 1) > captured->size) {
        std::fprintf(stderr, "Could't encode frame\n");
        return kGoOn;
    }
    AVFrame* encoded = picture;
    if (context->conversion != nullptr) {
        sws_scale(context->conversion, picture->data, picture->linesize, 0, context->height,
                  context->converted->data, context->converted->linesize);
        encoded = context->converted;
    }
    if (context->previewScaler != nullptr) {
        // Once a stop is seen, the host's preview buffer is no longer written to.
        if (context->stop) return kLeave;
        // Takes the YUV420P picture, converted if need be, because the scaler was created for that
        // format. The output goes straight into the host's buffer.
        sws_scale(context->previewScaler, encoded->data, encoded->linesize, 0, context->height,
                  context->preview->data, context->preview->linesize);
        void* clientData = nullptr;
        ks_publisher_callbacks_t callbacks = callbacksOf(context, &clientData);
        // Passes no pixels: the host reads its own buffer, which holds this picture until the next
        // one is scaled after the callback has returned.
        if (callbacks.on_preview_ready != nullptr) callbacks.on_preview_ready(clientData);
    }
    // `picture` got only pointers and line sizes above, and the encoder also needs dimensions and
    // format. YUV420P holds for both cases, captured directly or converted.
    encoded->width = context->width;
    encoded->height = context->height;
    encoded->format = AV_PIX_FMT_YUV420P;
    // From microseconds to encoder ticks: t = 100000 with a tick of 33333 gives pts 3.
    encoded->pts = av_rescale_q(t, AVRational{1, 1000000}, context->encoder->time_base);

    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return kLeave;
    // Frees the packet on each of the returns below.
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> held(packet, [](AVPacket* p) { av_packet_free(&p); });
    if (avcodec_send_frame(context->encoder, encoded) < 0 ||
        avcodec_receive_packet(context->encoder, packet) < 0) {
        std::fprintf(stderr, "Could't encode frame\n");
        return kGoOn;
    }
    // The encoder may hand over more than one packet for a picture: each is a block.
    do {
        uint8_t* block = nullptr;
        int64_t blockSize = 0;
        if (!frameBlock(context, packet, &block, &blockSize)) {
            std::fprintf(stderr, "Could't encode frame\n");
        } else {
            if (context->stop) return kLeave;
            // All packets of one picture carry the same timestamp. A failed push ends the run,
            // whereas a packet that does not fit the buffer is merely skipped.
            if (!push(context, block, blockSize, "video/h264", timestamp)) return kLeave;
        }
        av_packet_unref(packet);
    } while (avcodec_receive_packet(context->encoder, packet) >= 0);
    return kGoOn;
}

LoopStep handleAudio(ks_publisher_context_t* context, AVPacket* captured, const std::string& timestamp,
                     int64_t& lastSamplesUs) {
    if (context->stop) return kLeave;
    // The samples are pushed first and unchanged; the callback below only gets a short excerpt,
    // for instance for a level display.
    if (!push(context, captured->data, captured->size, "audio/L16/16000/2", timestamp)) return kLeave;
    void* clientData = nullptr;
    ks_publisher_callbacks_t callbacks = callbacksOf(context, &clientData);
    if (callbacks.on_audio_samples != nullptr) {
        int64_t now = wallClockUs();
        // Zero means no excerpt was delivered yet, so the first packet always qualifies. After
        // that more than 100000 microseconds must have passed: 100000 is still skipped, 100001 is
        // delivered.
        if (lastSamplesUs == 0 || now - lastSamplesUs > kAudioSamplesEveryUs) {
            lastSamplesUs = now;
            int16_t samples[kAudioSamplesMax];
            // Two bytes make a sample: a 20-byte packet yields 10 samples, one of 64 bytes or more
            // the full 32.
            int count = std::min(kAudioSamplesMax, captured->size / 2);
            for (int i = 0; i < count; ++i)
                samples[i] = static_cast<int16_t>(captured->data[2 * i] | (captured->data[2 * i + 1] << 8));
            callbacks.on_audio_samples(samples, count, clientData);
        }
    }
    return kGoOn;
}

}  // namespace

extern "C" {

// Returns NULL when the capture layer reports no usable input, so the host must check. The devices
// are registered before that question is asked.
ks_publisher_context_t* ks_publisher_new(void) {
    avdevice_register_all();
    if (!CaptureInput::available()) return nullptr;
    ks_publisher_context_t* context = new ks_publisher_context_t();
    context->inputFormat = true;
    context->callbackMutex = new kestrova::media::Mutex();
    return context;
}

void ks_publisher_set_callbacks(ks_publisher_context_t* context, const ks_publisher_callbacks_t* callbacks,
                                void* client_data) {
    if (context == nullptr) return;
    MutexGuard lock(context->callbackMutex);
    // A NULL table switches off all callbacks; the old client data stays stored, but with no
    // callback left nobody receives it.
    if (callbacks == nullptr) {
        context->callbacks = ks_publisher_callbacks_t{};
        return;
    }
    context->callbacks = *callbacks;
    context->clientData = client_data;
}

// Blocks the calling thread for the whole run. Returns -1 when set-up fails; once the loop has
// been reached it returns 0, even if a read or push failure ended it, and on_error tells the host
// of those.
int ks_publisher_run(ks_publisher_context_t* context, const char* audio_device, const char* video_device,
                     const char* video_params, const char* receiver_url, int bitrate) {
    if (context == nullptr) return -1;
    // Clears the request that ended an earlier run, so the same context can run again.
    context->stop = false;
    settings::VideoParameters video;
    // Nothing has been created yet, so a plain return is enough here; later failures go through
    // failSetUp.
    if (!settings::parseVideoParameters(video_params != nullptr ? video_params : "", &video)) return -1;

    // Installed before connecting, so ks_publisher_stop can already reach the sender while
    // connect() is running.
    setSender(context, new XRecordSender());
    OperationResult connected;
    context->sender->connect(connected, receiver_url != nullptr ? receiver_url : "");
    if (connected.code != 0) {
        reportError(context, connected.code, "Init stream failed: " + connected.message);
        std::fprintf(stderr, "initStream() failed: %d (%s)\n", connected.code, connected.message.c_str());
        return failSetUp(context);
    }

    CaptureInput::Options options;
    options["video_size"] = video.sizeText;
    AVPixelFormat capturedFormat = AV_PIX_FMT_YUV420P;
    if (video.format == "I420") {
        options["pixel_format"] = "yuv420p";
    } else if (video.format == "YUY2") {
        options["pixel_format"] = "yuyv422";
        capturedFormat = AV_PIX_FMT_YUYV422;
        // The encoder takes YUV420P only, so YUY2 input needs a picture of its own to be converted
        // into.
        context->converted = newPicture(video.width, video.height, AV_PIX_FMT_YUV420P);
        if (context->converted == nullptr) {
            std::fprintf(stderr, "Picture allocation failed(%s/%s)\n", video.sizeText.c_str(), video.format.c_str());
            return failSetUp(context);
        }
        context->conversion = sws_getContext(video.width, video.height, AV_PIX_FMT_YUYV422, video.width,
                                             video.height, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr,
                                             nullptr, nullptr);
        if (context->conversion == nullptr) return failSetUp(context);
    }

    void* clientData = nullptr;
    ks_publisher_callbacks_t callbacks = callbacksOf(context, &clientData);
    if (callbacks.on_preview_buffer != nullptr) {
        settings::PreviewSize size = settings::previewSize(video.width, video.height);
        // The host keeps ownership and must leave the buffer valid until the run ends. Rows are
        // packed without padding at three bytes a pixel, so 640x480 takes 921600 bytes. Returning
        // NULL declines the preview, and the run goes on without one.
        uint8_t* buffer = callbacks.on_preview_buffer(static_cast<unsigned>(size.width),
                                                      static_cast<unsigned>(size.height), clientData);
        if (buffer != nullptr) {
            context->preview = av_frame_alloc();
            if (context->preview == nullptr) return failSetUp(context);
            av_image_fill_arrays(context->preview->data, context->preview->linesize, buffer, AV_PIX_FMT_BGR24,
                                 size.width, size.height, 1);
            context->previewScaler = sws_getContext(video.width, video.height, AV_PIX_FMT_YUV420P, size.width,
                                                    size.height, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr,
                                                    nullptr, nullptr);
            if (context->previewScaler == nullptr) return failSetUp(context);
        }
    }

    options["audio_buffer_size"] = "24";
    options["sample_rate"] = "16000";
    options["channels"] = "2";
    options["frame_rate"] = std::to_string(video.frameRate);
    const std::string rtbufsize = std::to_string(settings::realTimeBufferSize(video));
    options["rtbufsize"] = rtbufsize;
    std::printf("Real time buffer size: %s\n", rtbufsize.c_str());
    std::fflush(stdout);

    context->capture = new CaptureInput();
    context->encoderFrameRate = kEncoderFrameRate;
    context->bitrate = bitrate;
    // The bitrate figure also serves as the buffer size in bytes: 1000000 gives room for a block
    // of 1000000 bytes. Zero or a negative value gives size 0, and set-up then fails at the
    // allocation below.
    context->outputSize = bitrate > 0 ? static_cast<int64_t>(bitrate) : 0;
    context->width = video.width;
    context->height = video.height;

    // Takes the video device first, the reverse of this function's own parameter order.
    if (!context->capture->open(video_device != nullptr ? video_device : "",
                                audio_device != nullptr ? audio_device : "", options)) {
        std::fprintf(stderr, "avformat_open_input() failed\n");
        if (!context->capture->error().empty()) std::fprintf(stderr, "%s\n", context->capture->error().c_str());
        return failSetUp(context);
    }
    context->firstPacket = true;
    // Only the frame is allocated, no pixel buffer; handleVideo points it at each captured packet.
    context->picture = av_frame_alloc();
    if (context->picture == nullptr) return failSetUp(context);
    context->picture->pts = 0;
    if (!openEncoder(context)) return failSetUp(context);
    // Memory from av_malloc has to go back through av_free, as releaseRun does.
    context->output = context->outputSize > 0 ? static_cast<uint8_t*>(av_malloc(context->outputSize)) : nullptr;
    if (context->output == nullptr) {
        std::fprintf(stderr, "malloc() failed\n");
        return failSetUp(context);
    }

    CaptureInput& capture = *context->capture;
    capture.describe();
    // When the capture layer names no video stream, index 1 is taken as video.
    const int videoStream = capture.videoStream() >= 0 ? capture.videoStream() : 1;
    const int64_t start = capture.startTime();
    // An unknown start time is only printed as 0; captureTimeUs gets the AV_NOPTS_VALUE itself.
    std::fprintf(stderr, "start time: %ld\n", static_cast<long>(start == AV_NOPTS_VALUE ? 0 : start));
    if (capture.streamCount() > 1) {
        AVRational base = capture.timeBase(1);
        std::fprintf(stderr, "time base for video: %d/%d\n", base.num, base.den);
    }
    if (capture.streamCount() > 0) {
        AVRational base = capture.timeBase(0);
        std::fprintf(stderr, "time base for audio: %d/%d\n", base.num, base.den);
    }

    AVPacket* captured = av_packet_alloc();
    int64_t lastSamplesUs = 0;
    // The stop flag is looked at between reads, and the handlers check it again before they push.
    while (captured != nullptr && !context->stop) {
        int ret = capture.read(captured);
        if (ret < 0) {
            reportError(context, ret, "Failed to read next frame");
            break;
        }
        // Prefers the decoding time and falls back on the presentation time when a packet has
        // none. The stream's own time base is passed along because audio and video may count in
        // different units.
        const int64_t t = settings::captureTimeUs(captured->dts != AV_NOPTS_VALUE ? captured->dts : captured->pts,
                                                  capture.timeBase(captured->stream_index), start);
        const std::string timestamp = settings::timestampText(t);
        // Whatever is not from the video stream is sent as audio.
        LoopStep step = captured->stream_index == videoStream
                            ? handleVideo(context, captured, t, timestamp, capturedFormat)
                            : handleAudio(context, captured, timestamp, lastSamplesUs);
        // Only after the handler has returned, because `picture` points into this packet's data
        // while it is scaled and encoded.
        av_packet_unref(captured);
        if (step == kLeave) break;
    }
    av_packet_free(&captured);
    releaseRun(context);
    return 0;
}

void ks_publisher_stop(ks_publisher_context_t* context) {
    if (context == nullptr) return;
    // Set before the interrupt: push looks at this flag when a send fails, and would otherwise
    // report the interrupted send to the host as an error.
    context->stop = true;
    // A send blocked on a receiver that stopped reading ends now.
    std::lock_guard<std::mutex> lock(context->senderMutex);
    // The mutex is held during the call, so setSender cannot delete the sender meanwhile. Without
    // a run there is no sender, and only the flag is set.
    if (context->sender != nullptr) context->sender->interrupt();
}

// Does not wait for a run to end: call it only after ks_publisher_run has returned and when no
// other thread still uses the context.
void ks_publisher_destroy(ks_publisher_context_t* context) {
    if (context == nullptr) return;
    context->stop = true;
    releaseRun(context);
    freeList(context->firstList);
    freeList(context->secondList);
    freeList(context->thirdList);
    // Deleted after releaseRun, and together with the context, since callbacksOf and
    // ks_publisher_set_callbacks lock it without a NULL check.
    delete context->callbackMutex;
    delete context;
}

// Returns 0 in every case, also for a NULL context or a list already cleared.
int ks_publisher_clear_first_list(ks_publisher_context_t* context) {
    if (context != nullptr) freeList(context->firstList);
    return 0;
}

int ks_publisher_clear_second_list(ks_publisher_context_t* context) {
    if (context != nullptr) freeList(context->secondList);
    return 0;
}

// The list stays the context's property: the caller must not free it, and it is gone after
// ks_publisher_destroy. NULL means no context or no list.
char** ks_publisher_get_third_list(ks_publisher_context_t* context) {
    return context != nullptr ? context->thirdList : nullptr;
}

}  // extern "C"
