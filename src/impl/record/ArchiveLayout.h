#pragma once
// The archive tree of 30-second chunks under an object directory B:
// B/YYMMDD/HH-01/YYMMDDHHMMSS.mov, with the link B/YYMMDD/HH.0000-01 made
// beside each new hour directory. Times are broken down in UTC. Any thread;
// two recorders may prepare the same hour at once.
#include <cstdint>
#include <string>

namespace kestrova {
namespace media {

class ArchiveLayout {
public:
  static constexpr int64_t kChunkSeconds = 30;

  struct Paths {
    std::string day;   // B/YYMMDD
    std::string hour;  // B/YYMMDD/HH-01
    std::string link;  // B/YYMMDD/HH.0000-01
    std::string file;  // B/YYMMDD/HH-01/YYMMDDHHMMSS.mov
  };

  // Names of the chunk starting at `chunkTime`; false when the hour suffix
  // cannot be formatted.
  static bool paths(const std::string& base, int64_t chunkTime, Paths& out);

  // Creates B, the day and the hour directory one level at a time (the
  // parent of B must exist) and the hour link with a new hour directory.
  // Entries found there already count as made. False with the reason in
  // `error`.
  static bool prepare(const std::string& base, int64_t chunkTime, std::string& file, std::string& error);

  // Start of the chunk holding the second just before `time`.
  static int64_t chunkBefore(int64_t time);
};

}  // namespace media
}  // namespace kestrova
