/*
 * Works out where a 30-second chunk belongs in the archive tree and creates the directories
 * leading to it. prepare takes its names from paths and makes each level after its parent, handing
 * back the file name without creating the file. No state is kept, so recorders meet only in the
 * file system, where finding an entry already made counts as success.
 */
#include "impl/record/ArchiveLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kestrova {
namespace media {

namespace {

std::string format(const char* pattern, const struct tm& tm) {
  char text[64];
  size_t n = strftime(text, sizeof(text), pattern, &tm);
  return std::string(text, n);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeDirectory(const std::string& path, std::string& error) {
  if (isDirectory(path)) return true;
  // Another recorder may create the directory between the check and mkdir. EEXIST is accepted only
  // for a directory, since a plain file of that name would block the levels below.
  if (mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && isDirectory(path))) return true;
  error = "Couldn't create dir " + path + ": " + strerror(errno);
  return false;
}

}  // namespace

// Chunk time 1699999980 gives day 231114, hour 22-01, link 22.0000-01 and file 231114221300.mov.
bool ArchiveLayout::paths(const std::string& base, int64_t chunkTime, Paths& out) {
  time_t seconds = static_cast<time_t>(chunkTime);
  struct tm tm {};
  if (gmtime_r(&seconds, &tm) == nullptr) return false;
  char suffix[16];
  if (snprintf(suffix, sizeof(suffix), "-%02d", 1) < 0) return false;
  out.day = base + "/" + format("%y%m%d", tm);
  const std::string hour = format("%H", tm);
  out.hour = out.day + "/" + hour + suffix;
  out.link = out.day + "/" + hour + ".0000" + suffix;
  out.file = out.hour + "/" + format("%y%m%d%H%M%S.mov", tm);
  return true;
}

bool ArchiveLayout::prepare(const std::string& base, int64_t chunkTime, std::string& file, std::string& error) {
  Paths p;
  if (!makeDirectory(base, error)) return false;
  if (!paths(base, chunkTime, p)) {
    error = strerror(errno);
    return false;
  }
  if (!makeDirectory(p.day, error)) return false;
  if (!isDirectory(p.hour)) {
    // Whoever creates the hour directory also makes its link; a recorder that loses the race goes
    // on without one.
    if (mkdir(p.hour.c_str(), 0755) == 0) {
      // Relative, so that the tree may be moved or named by a relative base.
      const std::string target = p.hour.substr(p.day.size() + 1);
      if (symlink(target.c_str(), p.link.c_str()) != 0 && errno != EEXIST) {
        error = "Couldn't make link " + p.link + ": " + strerror(errno);
        return false;
      }
    } else if (!(errno == EEXIST && isDirectory(p.hour))) {
      error = "Couldn't create dir " + p.hour + ": " + strerror(errno);
      return false;
    }
  }
  file = p.file;
  return true;
}

int64_t ArchiveLayout::chunkBefore(int64_t time) {
  // A time on a boundary belongs to the chunk that ends there: 90 gives 60, while 95 gives 90.
  int64_t rest = time % kChunkSeconds;
  return rest == 0 ? time - kChunkSeconds : time - rest;
}

}  // namespace media
}  // namespace kestrova
