#pragma once
// The descriptive text tags of a recording: written from the host's metadata
// and the time of the track's first frame, read back into stream metadata by
// the file producer, plus the clip start time they give. Pure functions; any
// thread.
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {
namespace media {

class RecordingTags {
public:
  using Metadata = std::map<std::string, std::string>;

  // (key, text) pairs for the container's metadata dictionary.
  static std::vector<std::pair<std::string, std::string>> build(const Metadata& metadata, time_t firstFrame);

  // Fills `metadata` from one tag's text by that tag's labels; other keys
  // are left alone.
  static void read(const std::string& tag, const std::string& text, Metadata& metadata);

  // Seconds since the epoch of the metadata's StartTime, read as UTC;
  // 0 when missing, unreadable or not positive.
  static int64_t clipStart(const Metadata& metadata);

  // "%Y/%m/%d %H:%M:%S" in UTC.
  static std::string formatUtc(time_t seconds);
};

}  // namespace media
}  // namespace kestrova
