/*
 * Settles ".tmp" recordings left in the two latest hour directories of an archive: each is renamed
 * to its final name, removed or left alone. finishLatest finds the candidates, finish locks each
 * one and checks that the name still refers to it, and settleLocked decides by content. That order
 * matters, because a file must not be judged or moved while a writer still holds its lock.
 */
#include "impl/record/ArchiveLeftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "impl/record/RecordedFootage.h"
#include "transport/framework/ByteOrder.h"

namespace kestrova {
namespace media {

namespace {

const char kTempSuffix[] = ".tmp";
const size_t kTempSuffixLength = sizeof(kTempSuffix) - 1;

// Entry names of a directory, largest first, that `keep` accepts.
template <class Keep>
std::vector<std::string> entries(const std::string& dir, Keep keep) {
  // The names are collected before the caller renames or removes anything, so the directory is not
  // changing under readdir. One that cannot be opened gives an empty list.
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (keep(std::string(e->d_name))) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.rbegin(), names.rend());
  return names;
}

bool digits(const std::string& s, size_t from, size_t count) {
  if (s.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

bool ArchiveLeftovers::holdsFragments(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bool movie = false;
  bool fragment = false;
  // The top-level boxes: size (32 bits, 1 for a 64-bit size after the
  // type) and type.
  for (int box = 0; box < 64 && !fragment; ++box) {
    uint8_t header[16];
    if (fread(header, 1, 8, f) != 8) break;
    uint64_t size = readBigEndian32(header);
    uint64_t headerSize = 8;
    if (size == 1) {
      if (fread(header + 8, 1, 8, f) != 8) break;
      size = (static_cast<uint64_t>(readBigEndian32(header + 8)) << 32) | readBigEndian32(header + 12);
      headerSize = 16;
    }
    if (memcmp(header + 4, "moov", 4) == 0) movie = true;
    // A fragment counts only after a movie box, which describes its tracks. Its header is enough,
    // so a recording cut off inside its first fragment still qualifies.
    if (memcmp(header + 4, "moof", 4) == 0) fragment = movie;
    // Also ends the walk on size 0, which means a box running to the end of the file. Seeking past
    // the end succeeds, and the next read then stops the loop.
    if (size < headerSize || fseeko(f, static_cast<off_t>(size - headerSize), SEEK_CUR) != 0) break;
  }
  fclose(f);
  return fragment;
}

// The caller must hold the lock on tempName. Without fragments the file is removed; otherwise it
// replaces an existing final file only if it ends later, so an end of 100 beats 90 but a tie keeps
// the final one. If either span cannot be read, both files stay.
ArchiveLeftovers::Settled ArchiveLeftovers::settleLocked(const std::string& tempName, const std::string& finalName) {
  if (!holdsFragments(tempName)) {
    return remove(tempName.c_str()) == 0 ? Settled::kRemoved : Settled::kLeft;
  }
  if (access(finalName.c_str(), F_OK) == 0) {
    int64_t tempFirst = 0, tempEnd = 0, finalFirst = 0, finalEnd = 0;
    if (!RecordedFootage::span(tempName, tempFirst, tempEnd) ||
        !RecordedFootage::span(finalName, finalFirst, finalEnd)) {
      return Settled::kLeft;
    }
    if (tempEnd <= finalEnd) return remove(tempName.c_str()) == 0 ? Settled::kRemoved : Settled::kLeft;
  }
  return rename(tempName.c_str(), finalName.c_str()) == 0 ? Settled::kRenamed : Settled::kLeft;
}

bool ArchiveLeftovers::finish(const std::string& tempName, const std::string& finalName) {
  // A write lock needs a descriptor open for writing, although nothing is written here.
  int fd = open(tempName.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // A writer holds its file's lock while it records.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  bool renamed = false;
  // The lock belongs to this open file, so holdsFragments can open and close the same path without
  // dropping it, as a process-wide fcntl lock would be. Zero start and length cover the whole
  // file. The name is checked after locking, because the file may have been renamed or replaced
  // since open.
  if (fcntl(fd, F_OFD_SETLK, &whole) == 0 && isOpenAs(fd, tempName)) {
    renamed = settleLocked(tempName, finalName) == Settled::kRenamed;
  }
  close(fd);
  return renamed;
}

bool ArchiveLeftovers::isOpenAs(int fd, const std::string& path) {
  // Device and inode together identify a file, whatever its name.
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

int ArchiveLeftovers::finishLatest(const std::string& base) {
  int finished = 0;
  int hours = 0;
  // Days are named YYMMDD, hours HH-01 (see ArchiveLayout).
  for (const std::string& day : entries(base, [](const std::string& n) { return n.size() == 6 && digits(n, 0, 6); })) {
    const std::string dayPath = base + "/" + day;
    for (const std::string& hour : entries(dayPath, [](const std::string& n) {
           // The length test also keeps out the HH.0000-01 links, which would lead to the same
           // hour twice.
           return n.size() == 5 && digits(n, 0, 2) && n.compare(2, 3, "-01") == 0;
         })) {
      const std::string hourPath = dayPath + "/" + hour;
      for (const std::string& temp : entries(hourPath, [](const std::string& n) {
             return n.size() > kTempSuffixLength && n.compare(n.size() - kTempSuffixLength, kTempSuffixLength, kTempSuffix) == 0;
           })) {
        if (finish(hourPath + "/" + temp, hourPath + "/" + temp.substr(0, temp.size() - kTempSuffixLength))) ++finished;
      }
      // Hours count even without leftovers, and across days: after 00-01 of the latest day comes
      // the last hour of the day before it.
      if (++hours == 2) return finished;
    }
  }
  return finished;
}

}  // namespace media
}  // namespace kestrova
