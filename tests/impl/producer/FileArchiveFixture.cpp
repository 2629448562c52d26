/*
 * Generates H.264 test media with the ffmpeg command line and returns paths and URLs into it. Each
 * public function goes through madeOnce, which returns the finished folder at once or runs a
 * generator under a file lock and renames its output into place. The generators encode synthetic
 * video, then stream-copy it into the final files. Folder and file names come from UTC chunk
 * times, so the path builders must format them just as the generator does.
 */
#include "FileArchiveFixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <vector>

#include "peers/MediaFixtures.h"
#include "peers/Subprocess.h"

namespace kestrova::media::test {
namespace {

bool isDir(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing path counts as success, because chunks of one day ask for the same day folder.
void makeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + path + ": " + strerror(errno));
}

std::string utc(int64_t t, const char* format) {
  time_t seconds = static_cast<time_t>(t);
  struct tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  strftime(text, sizeof text, format, &parts);
  return text;
}

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string log;
  if (kestrova::peers::runCommand(argv, std::chrono::seconds(120), &log) != 0)
    throw std::runtime_error("ffmpeg failed: " + log);
}

// Encodes one 30-second clip and stream-copies it into every chunk, so chunks hold the same
// pictures and differ only in name and title.
void make(const std::string& dir, ArchiveFrames frames) {
  makeDir(dir);
  const std::string clip = dir + "/clip.mov";
  const std::string gop = std::to_string(kArchiveGop);
  // Fixed B-frame placement without pyramids keeps the frame pattern regular.
  const std::string bframes =
      frames == ArchiveFrames::kBFrames ? ":bframes=2:b-adapt=0:b-pyramid=none" : ":bframes=0";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=" + std::to_string(kArchiveFrameRate), "-t", "30",
          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x264-params",
          "keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0" + bframes, "-f", "mov", clip});
  const std::string object = dir + "/" + kArchiveObject;
  makeDir(object);
  for (int i = 0; i < kArchiveChunks; ++i) {
    const int64_t chunk = kArchiveFirstChunk + 30 * i;
    const std::string day = object + "/" + utc(chunk, "%y%m%d");
    const std::string hour = day + "/" + utc(chunk, "%H") + "-01";
    makeDir(day);
    // Chunks 13:59:00 and 13:59:30 share folder 13-01, while 14:00:00 and 14:00:30 share 14-01;
    // the link is made only with a new folder.
    if (!isDir(hour)) {
      makeDir(hour);
      // Relative, so that it survives the folder's rename.
      symlink((utc(chunk, "%H") + "-01").c_str(), (day + "/" + utc(chunk, "%H") + ".0000-01").c_str());
    }
    const std::string title = "Media data:\nCamera: [7] Gate\nSound: [] \nStart time (UTC): " +
                              utc(chunk, "%Y/%m/%d %H:%M:%S") + "\nTime offset from UTC: ";
    ffmpeg({"-i", clip, "-c", "copy", "-metadata", "title=" + title, "-f", "mov",
            hour + "/" + utc(chunk, "%y%m%d%H%M%S") + ".mov"});
  }
  unlink(clip.c_str());
}

void makeResolutionChange(const std::string& dir) {
  makeDir(dir);
  std::string concat = "concat:";
  for (const char* size : {"320x240", "160x120"}) {
    const std::string part = dir + "/" + size + ".h264";
    ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=15", "-frames:v",
            std::to_string(kChangeFrames), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
            "-x264-params", "keyint=15:min-keyint=15:scenecut=0:bframes=0", "-f", "h264", part});
    // Adds the separator after the first part only, giving "concat:A|B".
    concat += part + (concat == "concat:" ? "|" : "");
  }
  // Raw H.264 carries no container timestamps, so the input rate has to be given again here.
  ffmpeg({"-framerate", "15", "-f", "h264", "-i", concat, "-c", "copy", "-f", "mov", dir + "/change.mov"});
}

// Makes `name` in the fixture folder once, with `make` into a temporary
// folder published by renaming.
std::string madeOnce(const std::string& name, const std::function<void(const std::string&)>& make) {
  const std::string base = kestrova::peers::mediaFixtureDir();
  const std::string root = base + "/" + name;
  // Needs no lock, since the folder gets this name only once complete.
  if (isDir(root)) return root;
  const std::string lockPath = root + ".lock";
  // Close-on-exec keeps ffmpeg children from inheriting the descriptor and with it the lock.
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + lockPath);
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  try {
    // Checked again because another process may have published the folder during the wait for the
    // lock.
    if (!isDir(root)) {
      const std::string temp = root + ".part." + std::to_string(getpid());
      // Clears leftovers of an earlier process with the same id, which makeDir would otherwise
      // accept.
      std::system(("rm -rf '" + temp + "'").c_str());
      make(temp);
      if (rename(temp.c_str(), root.c_str()) != 0) throw std::runtime_error("cannot publish " + root);
    }
  } catch (...) {
    // Closing the descriptor releases the lock, so a waiting process can try in its turn.
    close(fd);
    throw;
  }
  close(fd);
  return root;
}

}  // namespace

std::string archiveRoot(ArchiveFrames frames) {
  const bool b = frames == ArchiveFrames::kBFrames;
  return madeOnce(b ? "file-archive-bframes" : "file-archive", [&](const std::string& dir) { make(dir, frames); });
}

std::string resolutionChangeFile() { return madeOnce("resolution-change", makeResolutionChange) + "/change.mov"; }

// For 1706709600 the path ends in 7/240131/14-01/240131140000.mov; whether that chunk exists is
// not checked.
std::string archiveChunk(int64_t chunk, ArchiveFrames frames) {
  return archiveRoot(frames) + "/" + kArchiveObject + "/" + utc(chunk, "%y%m%d") + "/" + utc(chunk, "%H") + "-01/" +
         utc(chunk, "%y%m%d%H%M%S") + ".mov";
}

std::string archiveUrl(int64_t start, int64_t end, bool backward, ArchiveFrames frames) {
  std::string url = "file://" + archiveRoot(frames) + "?objid=" + kArchiveObject + "&s_time=" + std::to_string(start);
  if (end != 0) url += "&e_time=" + std::to_string(end);
  if (backward) url += "&direction=0";
  return url;
}

}  // namespace kestrova::media::test
