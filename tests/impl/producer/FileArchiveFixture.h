#pragma once
// A small archive of 30-second H.264 chunks written by the ffmpeg CLI in the
// recorder's layout (root/7/YYMMDD/HH-01/YYMMDDHHMMSS.mov, start time in the
// title tag), four chunks from 2024-01-31 13:59:00 to 14:01:00 UTC, so that
// it crosses an hour. Made once into the build's fixture folder and shared
// by every test process (made under a file lock, published by renaming).
// The same archive comes with B-frames (two between references, x264's
// closed groups), as a B-frame camera's recording holds them.
#include <cstdint>
#include <string>

namespace kestrova::media::test {

constexpr int64_t kArchiveFirstChunk = 1706709540;  // 2024-01-31 13:59:00 UTC
constexpr int kArchiveChunks = 4;
constexpr int kArchiveFrameRate = 5;
constexpr int kArchiveGop = 5;  // one key frame a second
constexpr int kArchiveFramesPerChunk = 30 * kArchiveFrameRate;
constexpr const char* kArchiveObject = "7";

enum class ArchiveFrames { kNoBFrames, kBFrames };

// The archive root (holding the object's directory); throws
// std::runtime_error when ffmpeg fails.
std::string archiveRoot(ArchiveFrames frames = ArchiveFrames::kNoBFrames);

// The file of the chunk starting at `chunk`.
std::string archiveChunk(int64_t chunk, ArchiveFrames frames = ArchiveFrames::kNoBFrames);

// "file://ROOT?objid=7&s_time=START" with "&e_time=END" when END is not 0
// and "&direction=0" when backward.
std::string archiveUrl(int64_t start, int64_t end = 0, bool backward = false,
                       ArchiveFrames frames = ArchiveFrames::kNoBFrames);

// A single ".mov" H.264 file whose parameter sets change half-way, as a
// camera that changes its resolution during a recording leaves it: two
// x264 streams (kChangeFrames frames at 320x240, then as many at 160x120,
// 15 fps, no B-frames) put one after the other and copied into one track,
// so the second stream's sets are only in its first sample. Made once, as
// the archive is.
constexpr int kChangeFrames = 30;
std::string resolutionChangeFile();

}  // namespace kestrova::media::test
