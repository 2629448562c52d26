#pragma once
// Clips made by the ffmpeg CLI at test time and read back packet by packet
// (access units of raw elementary streams, AAC units of an .m4a) with
// libavformat, plus the codec configuration the container carries.
// Test thread only.
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "peers/GstPayloader.h"

namespace kestrova {
namespace media {
namespace test {

struct EncodedClip {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int64_t> pts;  // of each packet, in the stream's time base (AV_NOPTS_VALUE: none)
  std::vector<uint8_t> extradata;
  int width = 0;
  int height = 0;
  int channels = 0;
  int sampleRate = 0;
  bool ok = false;
};

// Video of `frames` uniform pictures whose luma steps by 16 per frame,
// 16 + (n % 12) * 16, so a decoded picture tells which frame it is.
inline std::string counterSource(int width, int height, int frames, int rate = 25) {
  return "-f lavfi -i \"color=c=gray:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=" +
         std::to_string(rate) + ",format=yuv420p,geq=lum='16+mod(N\\,12)*16':cb=128:cr=128\" -frames:v " +
         std::to_string(frames);
}

inline int counterLuma(long frameIndex) { return 16 + static_cast<int>(frameIndex % 12) * 16; }

// Encodes with `ffmpegArgs` (input, codec and format options) into `file`
// and reads its packets back.
inline EncodedClip makeClip(const gstpeer::TempDir& dir, const std::string& file, const std::string& ffmpegArgs) {
  EncodedClip clip;
  std::string path = dir.file(file);
  std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpegArgs + " '" + path + "'";
  if (gstpeer::run(command, 120) != 0) return clip;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return clip;
  if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams > 0) {
    AVCodecParameters* par = format->streams[0]->codecpar;
    clip.width = par->width;
    clip.height = par->height;
    clip.channels = par->ch_layout.nb_channels;
    clip.sampleRate = par->sample_rate;
    if (par->extradata_size > 0) clip.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == 0) {
        clip.packets.emplace_back(packet->data, packet->data + packet->size);
        clip.pts.push_back(packet->pts);
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    clip.ok = !clip.packets.empty();
  }
  avformat_close_input(&format);
  return clip;
}

// SPS and PPS of an Annex B access unit joined as a session description
// gives them.
inline std::vector<uint8_t> h264SessionSets(const std::vector<uint8_t>& accessUnit) {
  std::vector<uint8_t> sets;
  for (const auto& unit : gstpeer::splitAnnexB(accessUnit)) {
    int type = unit[0] & 0x1f;
    if (type != 7 && type != 8) continue;
    if (!sets.empty()) sets.insert(sets.end(), {0, 0, 0, 1});
    sets.insert(sets.end(), unit.begin(), unit.end());
  }
  return sets;
}

}  // namespace test
}  // namespace media
}  // namespace kestrova
