#pragma once
// The pictures of a recording this kit wrote, read back as the video
// consumer hands frames to a recorder (Annex B with the parameter sets in
// front of key frames for H.264 and HEVC), each at its time as the archive's
// readers see it: the start time of the tags plus its time stamp. Lets a
// chunk that a killed or ended recording left unfinished be taken up again
// by the next recorder of its slot. One thread at a time; file I/O only.
#include <cstdint>
#include <string>
#include <vector>

struct AVBSFContext;
struct AVFormatContext;
struct AVPacket;

namespace kestrova {
namespace media {

class RecordedFootage {
public:
  struct Picture {
    std::vector<uint8_t> bytes;
    int64_t timeUs = 0;  // microseconds since the epoch
    bool key = false;
  };

  RecordedFootage();
  ~RecordedFootage();
  RecordedFootage(const RecordedFootage&) = delete;
  RecordedFootage& operator=(const RecordedFootage&) = delete;

  // False when `path` is no readable recording with a video track and a
  // start time.
  bool open(const std::string& path);
  int codecId() const { return codecId_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Seconds since the epoch that the time stamps count from.
  int64_t startSeconds() const { return startSeconds_; }
  // The next picture in decoding order; false at the end or on a read error.
  bool next(Picture& picture);

  // Reads the whole file: the time of its first picture and the end of its
  // last (its time plus its length), in microseconds since the epoch. False
  // when it is no readable recording or holds no picture.
  static bool span(const std::string& path, int64_t& firstUs, int64_t& endUs);

private:
  void close();
  bool take(Picture& picture);

  AVFormatContext* format_;
  AVBSFContext* filter_;
  AVPacket* packet_;
  int stream_;
  int codecId_;
  int width_;
  int height_;
  int64_t startSeconds_;
  int64_t lastEndUs_;
  bool draining_;
};

}  // namespace media
}  // namespace kestrova
