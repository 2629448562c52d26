#pragma once
// Chunks that a killed process left under their temporary names (".tmp"),
// which no reader takes for a chunk. Their fragments are whole up to the
// last flush, so such a file is given its final name; one without a
// fragment holds no picture and is removed. Files still written (locked by
// their writer) are left alone. Any thread; file I/O only.
#include <string>

namespace kestrova {
namespace media {

class ArchiveLeftovers {
public:
  // True when the file at `path` is a fragmented movie with at least one
  // fragment (a movie box, then a fragment box).
  static bool holdsFragments(const std::string& path);
  enum class Settled { kRenamed, kRemoved, kLeft };
  // With the temporary file's lock held by the caller (its writer is gone):
  // a file without fragments is removed. One with fragments gets the final
  // name, also over a final file whose footage ends earlier (the next
  // recorder of a slot writes the earlier footage again first, then its
  // own); beside a final file whose footage ends no earlier it is a copy
  // cut short and is removed. Left when either cannot be read.
  static Settled settleLocked(const std::string& tempName, const std::string& finalName);
  // settleLocked for a temporary file that nobody writes (its lock is
  // free); true when it got the final name.
  static bool finish(const std::string& tempName, const std::string& finalName);
  // Finishes the leftovers in the latest two hour directories of the
  // archive under `base`, where the chunks written last before a stop lie,
  // and removes the empty ones. Returns how many got their final names.
  static int finishLatest(const std::string& base);
  // The open file `fd` is the one named `path` (not renamed or removed
  // since it was opened).
  static bool isOpenAs(int fd, const std::string& path);
};

}  // namespace media
}  // namespace kestrova
