/*
 * Reads a recording back picture by picture, without decoding, and gives each one an absolute
 * time. open() must succeed first: it takes the start time from the title tag, picks the video
 * stream and, for H.264 and HEVC, sets up a bitstream filter. next() then moves packets from the
 * file through that filter, if there is one, and take() turns each into a Picture. One reused
 * packet carries the data through all these steps. span() runs the same path over a whole file to
 * find its time range.
 */
#include "impl/record/RecordedFootage.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "impl/record/RecordingTags.h"

namespace kestrova {
namespace media {

RecordedFootage::RecordedFootage()
    : format_(nullptr),
      filter_(nullptr),
      packet_(nullptr),
      stream_(-1),
      codecId_(AV_CODEC_ID_NONE),
      width_(0),
      height_(0),
      startSeconds_(0),
      lastEndUs_(-1),
      draining_(false) {}

RecordedFootage::~RecordedFootage() { close(); }

void RecordedFootage::close() {
  av_packet_free(&packet_);
  av_bsf_free(&filter_);
  if (format_ != nullptr) avformat_close_input(&format_);
  stream_ = -1;
  draining_ = false;
}

bool RecordedFootage::open(const std::string& path) {
  close();
  if (avformat_open_input(&format_, path.c_str(), nullptr, nullptr) < 0) {
    format_ = nullptr;
    return false;
  }
  RecordingTags::Metadata tags;
  if (AVDictionaryEntry* title = av_dict_get(format_->metadata, "title", nullptr, 0)) {
    RecordingTags::read("title", title->value, tags);
  }
  startSeconds_ = RecordingTags::clipStart(tags);
  stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  packet_ = av_packet_alloc();
  // Without a positive start time no picture could be placed on the clock, so such a file is
  // refused like one with no video.
  if (startSeconds_ <= 0 || stream_ < 0 || packet_ == nullptr) {
    close();
    return false;
  }
  const AVStream* stream = format_->streams[stream_];
  codecId_ = stream->codecpar->codec_id;
  width_ = stream->codecpar->width;
  height_ = stream->codecpar->height;
  // The track holds length-prefixed units and its sets in the sample entry.
  const char* name = codecId_ == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                     : codecId_ == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                    : nullptr;
  if (name != nullptr) {
    const AVBitStreamFilter* annexB = av_bsf_get_by_name(name);
    if (annexB == nullptr || av_bsf_alloc(annexB, &filter_) < 0 ||
        avcodec_parameters_copy(filter_->par_in, stream->codecpar) < 0) {
      close();
      return false;
    }
    filter_->time_base_in = stream->time_base;
    if (av_bsf_init(filter_) < 0) {
      close();
      return false;
    }
  }
  return true;
}

// Adds the start time to the rescaled stamp: start 1000 s and stamp 45000 in base 1/90000 give
// 1000500000 us. False means this packet is skipped, not that the file has ended.
bool RecordedFootage::take(Picture& picture) {
  const AVRational base = format_->streams[stream_]->time_base;
  const int64_t ts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
  const bool usable = ts != AV_NOPTS_VALUE && packet_->size > 0;
  if (usable) {
    picture.bytes.assign(packet_->data, packet_->data + packet_->size);
    picture.timeUs = startSeconds_ * 1000000 + av_rescale_q(ts, base, AVRational{1, 1000000});
    picture.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    const int64_t length = packet_->duration > 0 ? av_rescale_q(packet_->duration, base, AVRational{1, 1000000}) : 0;
    // Pictures come in decoding order, so the last one read need not end last; the maximum keeps
    // the latest end.
    lastEndUs_ = std::max(lastEndUs_, picture.timeUs + length);
  }
  av_packet_unref(packet_);
  return usable;
}

bool RecordedFootage::next(Picture& picture) {
  if (format_ == nullptr) return false;
  for (;;) {
    if (filter_ != nullptr) {
      const int got = av_bsf_receive_packet(filter_, packet_);
      if (got == 0) {
        if (take(picture)) return true;
        continue;
      }
      // EAGAIN means the filter wants more input; any other error, or any while draining, ends the
      // reading.
      if (got != AVERROR(EAGAIN) || draining_) return false;
    }
    if (av_read_frame(format_, packet_) < 0) {
      if (filter_ == nullptr || draining_) return false;
      draining_ = true;
      // A null packet tells the filter that input has ended, so the loop can still collect what it
      // holds.
      av_bsf_send_packet(filter_, nullptr);
      continue;
    }
    if (packet_->stream_index != stream_) {
      av_packet_unref(packet_);
      continue;
    }
    if (filter_ == nullptr) {
      if (take(picture)) return true;
      continue;
    }
    if (av_bsf_send_packet(filter_, packet_) < 0) {
      // A successful send takes over the packet's data; after a failed one it is still ours to
      // release.
      av_packet_unref(packet_);
      return false;
    }
  }
}

bool RecordedFootage::span(const std::string& path, int64_t& firstUs, int64_t& endUs) {
  RecordedFootage footage;
  if (!footage.open(path)) return false;
  Picture picture;
  bool any = false;
  while (footage.next(picture)) {
    // Reordered pictures can precede the first one read, hence the minimum over all.
    firstUs = any ? std::min(firstUs, picture.timeUs) : picture.timeUs;
    any = true;
  }
  endUs = footage.lastEndUs_;
  return any;
}

}  // namespace media
}  // namespace kestrova
