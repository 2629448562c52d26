#pragma once
// Test helpers around recorded files: the frames of a fixture clip as a
// video consumer hands them to a recorder (Annex B with parameter sets in
// front of key frames, MPEG-4 configuration in front of key frames), and
// ffprobe / ffmpeg checks of a written file. Test thread only.
#include <json/json.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "impl/frame/CPMediaFrame.h"
#include "impl/frame/MediaFrame.h"
#include "impl/record/RecorderStreamInfo.h"
#include "peers/MediaFixtures.h"

namespace kestrova {
namespace media {
namespace test {

struct ClipFrame {
  std::vector<uint8_t> bytes;
  int64_t timeUs = 0;  // relative to the clip start
  bool key = false;
};

struct ClipFrames {
  int codecId = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> config;  // as the consumer hands it: two start codes first
  std::vector<ClipFrame> frames;
  RecorderStreamInfo info() const {
    RecorderStreamInfo i;
    i.codec = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    i.width = width;
    i.height = height;
    i.config = config.empty() ? nullptr : config.data();
    i.configLength = static_cast<int>(config.size());
    return i;
  }
};

// Rebuilds an Annex B access unit as the video consumer hands it on: the
// parameter sets (each behind 00 00 00 01) in front of a key frame's
// picture units, SEI left out. `config` gets the first sets, with the
// consumer's doubled start code in front.
inline void asConsumerHandsIt(ClipFrame& f, bool hevc, std::vector<uint8_t>& config) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  std::vector<std::pair<size_t, size_t>> units;  // payload offset, end
  const std::vector<uint8_t>& b = f.bytes;
  size_t p = 0, start = SIZE_MAX;
  while (p + 3 <= b.size()) {
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = p;
        while (end > start && b[end - 1] == 0) --end;
        units.emplace_back(start, end);
      }
      start = p + 3;
      p += 3;
    } else {
      ++p;
    }
  }
  if (start != SIZE_MAX) units.emplace_back(start, b.size());
  std::vector<uint8_t> sets, pictures;
  for (const auto& u : units) {
    int type = hevc ? (b[u.first] >> 1) & 0x3F : b[u.first] & 0x1F;
    bool set = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
    bool picture = hevc ? type <= 31 : (type >= 1 && type <= 5);
    std::vector<uint8_t>& to = set ? sets : pictures;
    if (!set && !picture) continue;
    to.insert(to.end(), kStart, kStart + 4);
    to.insert(to.end(), b.begin() + static_cast<long>(u.first), b.begin() + static_cast<long>(u.second));
  }
  if (!sets.empty() && config.empty()) {
    config.assign(kStart, kStart + 4);
    config.insert(config.end(), sets.begin(), sets.end());
  }
  if (!f.key) sets.clear();
  sets.insert(sets.end(), pictures.begin(), pictures.end());
  f.bytes.swap(sets);
}

inline ClipFrames readClip(const std::string& path) {
  ClipFrames clip;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return clip;
  avformat_find_stream_info(format, nullptr);
  int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    avformat_close_input(&format);
    return clip;
  }
  AVStream* stream = format->streams[index];
  AVCodecParameters* par = stream->codecpar;
  clip.codecId = par->codec_id;
  clip.width = par->width;
  clip.height = par->height;
  AVBSFContext* bsf = nullptr;
  const char* filter = par->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                       : par->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                           : nullptr;
  if (filter != nullptr) {
    av_bsf_alloc(av_bsf_get_by_name(filter), &bsf);
    avcodec_parameters_copy(bsf->par_in, par);
    bsf->time_base_in = stream->time_base;
    av_bsf_init(bsf);
  }
  std::vector<uint8_t> extradata(par->extradata, par->extradata + par->extradata_size);
  AVPacket* packet = av_packet_alloc();
  auto take = [&](AVPacket* p) {
    ClipFrame f;
    f.bytes.assign(p->data, p->data + p->size);
    f.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
    f.timeUs = av_rescale_q(p->pts, stream->time_base, AVRational{1, 1000000});
    if (f.key && clip.codecId == AV_CODEC_ID_MPEG4) f.bytes.insert(f.bytes.begin(), extradata.begin(), extradata.end());
    if (filter != nullptr) asConsumerHandsIt(f, clip.codecId == AV_CODEC_ID_HEVC, clip.config);
    clip.frames.push_back(std::move(f));
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index != index) {
      av_packet_unref(packet);
      continue;
    }
    if (bsf == nullptr) {
      take(packet);
      av_packet_unref(packet);
      continue;
    }
    av_bsf_send_packet(bsf, packet);
    while (av_bsf_receive_packet(bsf, packet) == 0) {
      take(packet);
      av_packet_unref(packet);
    }
  }
  av_packet_free(&packet);
  av_bsf_free(&bsf);
  avformat_close_input(&format);
  return clip;
}

inline ClipFrames readClip(peers::MediaKind kind) { return readClip(peers::mediaFixture(kind)); }

inline CPMediaFrame makeFrame(const std::vector<uint8_t>& bytes, int64_t timeUs, bool key) {
  MediaFrame* f = new MediaFrame(nullptr);
  f->assign(bytes.data(), bytes.size());
  f->mediaType = 1;
  f->time.tv_sec = static_cast<time_t>(timeUs / 1000000);
  f->time.tv_usec = static_cast<suseconds_t>(timeUs % 1000000);
  f->notKey = !key;
  return CPMediaFrame(f);
}

// A full disk for this process while it lives: files may grow to `bytes`
// only, and a write past that fails (SIGXFSZ ignored). Set it around the
// recording alone: the ffprobe and ffmpeg children of the checks inherit it.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    if (set_) setrlimit(RLIMIT_FSIZE, &old_);
  }
  bool set() const { return set_; }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  struct rlimit old_ {};
  bool set_ = false;
};

inline std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

inline bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// What ffprobe tells of a recording.
struct Probe {
  bool ok = false;
  std::string codec;
  std::string codecTag;
  int width = 0;
  int height = 0;
  std::string timeBase;
  Json::Value tags;
  std::vector<int64_t> pts;
  std::vector<int64_t> dts;
  std::vector<bool> keys;
  std::string error;
};

inline Probe probe(const std::string& path) {
  Probe p;
  std::string out = runCommand("ffprobe -v error -of json -show_entries "
                               "stream=codec_name,codec_tag_string,width,height,time_base:format_tags:"
                               "packet=pts,dts,flags '" + path + "'");
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(out.data(), out.data() + out.size(), &root, &errors) || !root["streams"].isArray() ||
      root["streams"].size() != 1) {
    p.error = out;
    return p;
  }
  const Json::Value& s = root["streams"][0];
  p.codec = s["codec_name"].asString();
  p.codecTag = s["codec_tag_string"].asString();
  p.width = s["width"].asInt();
  p.height = s["height"].asInt();
  p.timeBase = s["time_base"].asString();
  p.tags = root["format"]["tags"];
  for (const Json::Value& packet : root["packets"]) {
    p.pts.push_back(packet["pts"].asInt64());
    p.dts.push_back(packet["dts"].asInt64());
    p.keys.push_back(packet["flags"].asString().find('K') != std::string::npos);
  }
  p.ok = true;
  return p;
}

// Decodes the whole file; ffmpeg prints nothing when every frame decodes.
inline std::string decodeErrors(const std::string& path) {
  return runCommand("ffmpeg -nostdin -v error -i '" + path + "' -fps_mode passthrough -enc_time_base -1 -f null -");
}

}  // namespace test
}  // namespace media
}  // namespace kestrova
