#include "impl/consumer/VideoDecoder.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace kestrova {
namespace media {

namespace {

AVPixelFormat negotiateFormat(AVCodecContext* context, const AVPixelFormat* formats) {
  fprintf(stderr, "------ :ffmpeg_GetFormat() width: %d, height: %d\n", context->width, context->height);
  for (int i = 0; formats[i] != AV_PIX_FMT_NONE; ++i) {
    fprintf(stderr, "*** HWACCEL: fVDA=%p, pi_fmt[i]=%d, VDA=%d, DXVA2=%d\n", context->opaque, formats[i], 81, 61);
  }
  return avcodec_default_get_format(context, formats);
}

}  // namespace

constexpr int VideoDecoder::kFrameThreads;

VideoDecoder::VideoDecoder() : codec_(nullptr), context_(nullptr), packet_(nullptr) {}

VideoDecoder::~VideoDecoder() { close(); }

const AVCodec* VideoDecoder::find(VideoCodec::Kind kind) {
  if (kind == VideoCodec::kNone) return nullptr;
  return avcodec_find_decoder(static_cast<AVCodecID>(VideoCodec::codecId(kind)));
}

bool VideoDecoder::open(const Settings& settings, std::string& error) {
  close();
  codec_ = find(settings.kind);
  if (codec_ == nullptr) {
    error = "unsupported codec";
    return false;
  }
  context_ = avcodec_alloc_context3(codec_);
  packet_ = av_packet_alloc();
  if (context_ == nullptr || packet_ == nullptr) {
    error = "out of memory";
    close();
    return false;
  }
  context_->opaque = settings.opaque;
  if (settings.decoderMode == 3 || settings.kind == VideoCodec::kMPEG2) {
    context_->thread_count = 1;
  } else {
    // The same few frame threads on every machine and for every stream: each
    // holds one picture back, so the delay stays one picture whatever the
    // CPU count or the session description, and two threads keep a one-slice
    // 4K50 stream in real time where one thread just fails to. Slice threads
    // gain nothing on one-slice pictures and would be one per CPU.
    context_->thread_count = kFrameThreads;
    context_->thread_type = FF_THREAD_FRAME;
  }
  context_->flags2 |= AV_CODEC_FLAG2_FAST;
  context_->workaround_bugs = FF_BUG_AUTODETECT;
  context_->err_recognition = AV_EF_CRCCHECK;

  const bool annexB = settings.kind == VideoCodec::kH264 || settings.kind == VideoCodec::kHEVC;
  if (annexB && !settings.parameterSets.empty()) {
    size_t length = settings.parameterSets.size() + 4;
    // Freed with the context.
    uint8_t* extradata = static_cast<uint8_t*>(av_mallocz(length + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extradata == nullptr) {
      error = "out of memory";
      close();
      return false;
    }
    extradata[3] = 1;
    memcpy(extradata + 4, settings.parameterSets.data(), settings.parameterSets.size());
    context_->extradata = extradata;
    context_->extradata_size = static_cast<int>(length);
    // Streams with the session's sets come over RTP, where damage is likely.
    context_->error_concealment = FF_EC_GUESS_MVS | FF_EC_DEBLOCK;
  }

  if (settings.hardware &&
      (settings.kind == VideoCodec::kMPEG2 || settings.kind == VideoCodec::kMPEG4 ||
       settings.kind == VideoCodec::kH264)) {
    context_->thread_count = 1;
    context_->thread_type = FF_THREAD_SLICE;
    if (settings.kind == VideoCodec::kMPEG2) context_->thread_type &= ~FF_THREAD_SLICE;
    context_->opaque = settings.hardwareHandle;
    context_->get_format = negotiateFormat;
  }

  if (avcodec_open2(context_, codec_, nullptr) < 0) {
    error = "failed to open decoder";
    close();
    return false;
  }
  context_->opaque = settings.opaque;
  return true;
}

void VideoDecoder::close() {
  // The context owns its extradata.
  avcodec_free_context(&context_);
  av_packet_free(&packet_);
}

int VideoDecoder::send(const uint8_t* data, size_t size, int64_t number, bool damaged) {
  if (context_ == nullptr) return AVERROR(EINVAL);
  av_packet_unref(packet_);
  // An unowned packet is copied by the library (with its padding), so the
  // frame's bytes need not outlive the call.
  packet_->data = const_cast<uint8_t*>(data);
  packet_->size = static_cast<int>(size);
  packet_->pts = number;
  packet_->dts = AV_NOPTS_VALUE;
  if (damaged) packet_->flags |= AV_PKT_FLAG_CORRUPT;
  int ret = avcodec_send_packet(context_, packet_);
  packet_->data = nullptr;
  packet_->size = 0;
  return ret;
}

int VideoDecoder::receive(AVFrame* frame) {
  if (context_ == nullptr) return AVERROR(EINVAL);
  return avcodec_receive_frame(context_, frame);
}

int VideoDecoder::sendEnd() {
  if (context_ == nullptr) return AVERROR(EINVAL);
  return avcodec_send_packet(context_, nullptr);
}

void VideoDecoder::reset() {
  if (context_ != nullptr) avcodec_flush_buffers(context_);
}

std::string VideoDecoder::threadingLine() const {
  if (context_ == nullptr) return std::string();
  char line[128];
  line[0] = '\0';
  int type = context_->active_thread_type;
  if (type & FF_THREAD_FRAME) {
    snprintf(line, sizeof line, " -- Using frame thread mode with %d threads\n", context_->thread_count);
  } else if (type & FF_THREAD_SLICE) {
    snprintf(line, sizeof line, " -- Using slice thread mode with %d threads\n", context_->thread_count);
  } else if (type != 0) {
    snprintf(line, sizeof line, "-- Using unknown thread mode with %d threads\n", context_->thread_count);
  } else if (context_->thread_count > 1) {
    snprintf(line, sizeof line, " -- Failed to enable threaded decoding\n");
  }
  return line;
}

}  // namespace media
}  // namespace kestrova
