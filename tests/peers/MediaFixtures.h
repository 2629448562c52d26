#pragma once
// Media clips made on demand by the ffmpeg CLI into the build tree, shared by every test of a
// build. Safe under parallel ctest: one process makes a clip (under a file lock) and publishes
// it by renaming, the others wait for the lock and reuse it.
#include <string>

namespace kestrova::peers {

enum class MediaKind {
    H264AacMov,      // H.264 (single slice, no B-frames) + AAC-LC mono 48 kHz, .mov
    HevcMov,         // H.265 (single slice, no B-frames), .mov
    MjpegMov,        // motion JPEG, .mov
    Mpeg4Mov,        // MPEG-4 part 2 (no B-frames), .mov
    Mpeg2Mov,        // MPEG-2 video (no B-frames), 25 fps, .mov
    H264MultiSlice,  // H.264 Annex B elementary stream, 4 slices per picture
    AacAdts,         // AAC-LC mono 48 kHz in ADTS frames
    H264BFramesMov,  // H.264 (Main), two B-frames between references, video only, kBFramesSeconds, .mov
    HevcDefaultMov,  // H.265 as libx265 makes it by default (encoder-information SEI, B-frames), .mov
    HevcOpenGopMov,  // H.265, a CRA picture (open group) every kFixtureGop frames, kGopSeconds, .mov
    HevcClosedGopMov,  // H.265, an IDR picture every kFixtureGop frames, kGopSeconds, .mov
    H264VgaMov,      // as H264AacMov without audio, 640x480: a stream's second size
    H264LargeKeyFrame,  // H.264 Annex B, one lossless 1280x1080 picture of noise: a key frame of over 2 MB
    H264OneGroupMov,    // H.264 640x480 video only, kOneGroupSeconds with one key frame at its start, .mov
};

// What every video clip holds (MPEG-2 runs at kMpeg2FrameRate: it has no 15 fps).
constexpr int kFixtureWidth = 320;
constexpr int kFixtureHeight = 240;
constexpr int kFixtureFrameRate = 15;
constexpr int kMpeg2FrameRate = 25;
constexpr int kFixtureGop = 15;  // frames from one key frame to the next
constexpr int kFixtureSeconds = 2;
constexpr int kFixtureAudioRate = 48000;
constexpr int kBFramesSeconds = 20;  // long enough to be recorded in several files
constexpr int kGopSeconds = 3;       // three groups of pictures
constexpr int kVgaWidth = 640;
constexpr int kVgaHeight = 480;
constexpr int kOneGroupSeconds = 10;

// Path of the clip, made first if needed; throws std::runtime_error when ffmpeg fails.
std::string mediaFixture(MediaKind kind);

// Where the clips live (created on demand).
std::string mediaFixtureDir();

}  // namespace kestrova::peers
