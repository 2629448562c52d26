#pragma once
// A small archive of 30-second H.264 chunks written by the ffmpeg CLI in the
// recorder's layout (root/7/YYMMDD/HH-01/YYMMDDHHMMSS.mov, start time in the
// title tag), four chunks from 2024-01-31 13:59:00 to 14:01:00 UTC, so that
// it crosses an hour. Made once into the build's fixture folder and shared
// by every test process (made under a file lock, published by renaming).
#include <cstdint>
#include <string>

namespace kestrova::media::test {

constexpr int64_t kArchiveFirstChunk = 1706709540;  // 2024-01-31 13:59:00 UTC
constexpr int kArchiveChunks = 4;
constexpr int kArchiveFrameRate = 5;
constexpr int kArchiveGop = 5;  // one key frame a second
constexpr int kArchiveFramesPerChunk = 30 * kArchiveFrameRate;
constexpr const char* kArchiveObject = "7";

// The archive root (holding the object's directory); throws
// std::runtime_error when ffmpeg fails.
std::string archiveRoot();

// The file of the chunk starting at `chunk`.
std::string archiveChunk(int64_t chunk);

// "file://ROOT?objid=7&s_time=START" with "&e_time=END" when END is not 0
// and "&direction=0" when backward.
std::string archiveUrl(int64_t start, int64_t end = 0, bool backward = false);

}  // namespace kestrova::media::test
