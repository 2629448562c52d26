#pragma once
// Chunks that a killed process left under their temporary names (".tmp"),
// which no reader takes for a chunk. Their fragments are whole up to the
// last flush, so such a file is given its final name. Files still written
// (locked by their writer) are left alone. Any thread; file I/O only.
#include <string>

namespace kestrova {
namespace media {

class ArchiveLeftovers {
public:
  // True when the file at `path` is a fragmented movie with at least one
  // fragment (a movie box, then a fragment box).
  static bool holdsFragments(const std::string& path);
  // Gives a temporary file that nobody writes and that holds fragments its
  // final name; true when renamed. The final name must not exist.
  static bool finish(const std::string& tempName, const std::string& finalName);
  // Finishes the leftovers in the latest two hour directories of the
  // archive under `base`, where the chunks written last before a stop lie.
  // Returns how many were finished.
  static int finishLatest(const std::string& base);
};

}  // namespace media
}  // namespace kestrova
