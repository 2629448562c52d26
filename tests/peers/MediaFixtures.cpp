/*
 * Makes the media files that tests need with the ffmpeg CLI and keeps them in KS_FIXTURE_DIR for
 * later runs. mediaFixture() turns a kind into a recipe and returns the file at once if it is
 * there; otherwise it takes a lock for that file, looks again, encodes under a temporary name and
 * renames the result into place. The pictures and sound are synthetic, so no source media is
 * needed. A file is found by its name alone: after a change to a recipe the old file stays in use
 * until it is deleted or the recipe gets a new name.
 */
#include "peers/MediaFixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "peers/Subprocess.h"

#ifndef KS_FIXTURE_DIR
#error "KS_FIXTURE_DIR must name the build tree's fixture folder"
#endif

namespace kestrova::peers {
namespace {

// The arguments go between the common ffmpeg options and the output options that mediaFixture()
// adds. The file name is also the cache key, so two kinds must not share one.
struct Recipe {
    const char* file;
    std::vector<std::string> args;  // inputs and codec options
    const char* format;             // muxer
    int seconds = kFixtureSeconds;
};

std::string n(int v) { return std::to_string(v); }

// For example, videoInput(25, 640, 480) gives the source "testsrc2=size=640x480:rate=25". It has
// no end of its own; the output duration stops it.
std::vector<std::string> videoInput(int fps, int width = kFixtureWidth, int height = kFixtureHeight) {
    return {"-f", "lavfi", "-i", "testsrc2=size=" + n(width) + "x" + n(height) + ":rate=" + n(fps)};
}


std::vector<std::string> audioInput() {
    return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + n(kFixtureAudioRate)};
}

// Equal keyint and min-keyint with scenecut=0 put a key frame at exactly each kFixtureGop frames,
// whatever the picture shows. Without B-frames, coding order is display order.
std::string x264Params(int slices) {
    return "keyint=" + n(kFixtureGop) + ":min-keyint=" + n(kFixtureGop) +
           ":scenecut=0:bframes=0:slices=" + n(slices) + ":sliced-threads=0";
}

// Keeps the order of the parts. Inputs must come before codec options, because ffmpeg applies
// options to the file named after them.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Leaves B-frames on, unlike the HevcMov recipe: the two kinds of group differ in whether B-frames
// shown before a key frame may refer to the group before it.
Recipe hevcGop(const char* file, bool open) {
    return {file,
            concat({videoInput(kFixtureFrameRate),
                    {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-tag:v", "hvc1",
                     "-x265-params",
                     std::string("log-level=error:keyint=") + n(kFixtureGop) + ":min-keyint=" + n(kFixtureGop) +
                         ":scenecut=0:open-gop=" + (open ? "1" : "0")}}),
            "mov", kGopSeconds};
}

Recipe recipe(MediaKind kind) {
    const std::vector<std::string> gop = {"-g", n(kFixtureGop), "-bf", "0"};
    const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "64k", "-ac", "1"};
    switch (kind) {
    case MediaKind::H264AacMov:
        return {"h264_aac.mov",
                concat({videoInput(kFixtureFrameRate), audioInput(),
                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-x264-params", x264Params(1)},
                        aac}), "mov"};
    case MediaKind::HevcMov:
        return {"hevc.mov",
                concat({videoInput(kFixtureFrameRate),
                        {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-tag:v", "hvc1", "-x265-params",
                         "log-level=error:keyint=" + n(kFixtureGop) + ":min-keyint=" +
                             n(kFixtureGop) + ":scenecut=0:bframes=0:slices=1"}}),
                "mov"};
    // Each MJPEG frame is coded by itself, so there is no key frame interval to set.
    case MediaKind::MjpegMov:
        return {"mjpeg.mov",
                concat({videoInput(kFixtureFrameRate),
                        {"-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj420p"}}),
                "mov"};
    case MediaKind::Mpeg4Mov:
        return {"mpeg4.mov", concat({videoInput(kFixtureFrameRate),
                                     {"-c:v", "mpeg4", "-q:v", "5"}, gop}),
                "mov"};
    case MediaKind::Mpeg2Mov:
        return {"mpeg2.mov", concat({videoInput(kMpeg2FrameRate),
                                     {"-c:v", "mpeg2video", "-q:v", "5"}, gop}),
                "mov"};
    // A raw H.264 stream with no container; each picture is split into four slices, so it spans
    // several NAL units.
    case MediaKind::H264MultiSlice:
        return {"h264_4slices.h264",
                concat({videoInput(kFixtureFrameRate),
                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-x264-params", x264Params(4)}}),
                "h264"};
    // b-adapt=0 uses a fixed B-frame pattern instead of one chosen from the content. Coding order
    // then differs from display order: frames shown as 0 1 2 3 are coded as 0 3 1 2.
    case MediaKind::H264BFramesMov:
        return {"h264_bframes.mov",
                concat({videoInput(kFixtureFrameRate),
                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-bf", "2", "-x264-params",
                         "keyint=" + n(kFixtureGop) + ":min-keyint=" + n(kFixtureGop) +
                             ":scenecut=0:b-adapt=0:bframes=2:slices=1:sliced-threads=0"}}),
                "mov", kBFramesSeconds};
    case MediaKind::AacAdts:
        return {"aac.aac", concat({audioInput(), aac}), "adts"};
    // Sets no key frame interval or B-frame count, so the encoder's own defaults decide the
    // structure.
    case MediaKind::HevcDefaultMov:
        return {"hevc_default.mov",
                concat({videoInput(kFixtureFrameRate),
                        {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-x265-params",
                         "log-level=error"}}),
                "mov"};
    case MediaKind::HevcOpenGopMov:
        return hevcGop("hevc_open_gop.mov", true);
    case MediaKind::HevcClosedGopMov:
        return hevcGop("hevc_closed_gop.mov", false);
    case MediaKind::H264VgaMov:
        return {"h264_vga.mov",
                concat({videoInput(kFixtureFrameRate, kVgaWidth, kVgaHeight),
                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-x264-params", x264Params(1)}}),
                "mov"};
    // The key frame interval is the clip's whole length in frames, so only the first frame is a
    // key frame. At 25 frames per second and 4 seconds it would be 100.
    case MediaKind::H264OneGroupMov:
        return {"h264_one_group.mov",
                concat({videoInput(kFixtureFrameRate, kVgaWidth, kVgaHeight),
                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-threads", "1",
                         "-x264-params",
                         "keyint=" + n(kFixtureFrameRate * kOneGroupSeconds) + ":min-keyint=" +
                             n(kFixtureFrameRate * kOneGroupSeconds) + ":scenecut=0:bframes=0:slices=1"}}),
                "mov", kOneGroupSeconds};
    // One frame per second for one second gives a single key frame. Noise and lossless coding (qp
    // 0) keep it large; the raw picture is 1280 * 1080 * 1.5 = 2073600 bytes.
    case MediaKind::H264LargeKeyFrame:
        return {"h264_large_key.h264",
                {"-f", "lavfi", "-i", "testsrc2=size=1280x1080:rate=1", "-vf", "noise=alls=40:allf=t",
                 "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p",
                 "-x264-params", "keyint=1:slices=1:sliced-threads=0"},
                "h264", 1};
    }
    throw std::logic_error("unknown media kind");
}

// An empty file counts as missing, both in the cache and as ffmpeg's output.
bool exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Holds an exclusive lock on a file for its lifetime.
class FileLock {
public:
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, which could otherwise hold
    // the lock after this object is gone.
    explicit FileLock(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
        // Blocks until the current holder is done; a wait broken by a signal starts again.
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd_);
                throw std::runtime_error("cannot lock " + path + ": " + strerror(errno));
            }
        }
    }
    // Closing the descriptor releases the lock. The lock file itself stays, so that later callers
    // lock the same file.
    ~FileLock() { close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace

std::string mediaFixtureDir() {
    std::string dir = KS_FIXTURE_DIR;
    // EEXIST is the normal case after the first run. Only the last folder of the path is created;
    // its parent must exist.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + dir + ": " + strerror(errno));
    return dir;
}

std::string mediaFixture(MediaKind kind) {
    const Recipe r = recipe(kind);
    const std::string dir = mediaFixtureDir();
    const std::string path = dir + "/" + r.file;
    // Needs no lock, since a file gets this name only by the rename below, when it is complete.
    if (exists(path)) return path;

    // One lock per fixture, so different kinds can be made at the same time.
    FileLock lock(path + ".lock");
    if (exists(path)) return path;  // made while we waited
    // In the same folder, so that the rename stays within one file system and is atomic. The name
    // has no media extension, which is why the muxer is given with -f.
    const std::string temp = path + ".part." + std::to_string(getpid());
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                     "-y"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    // An output duration, so that every (endless) input stops together.
    argv.insert(argv.end(), {"-t", std::to_string(r.seconds), "-f", r.format, temp});
    std::string log;
    int rc = runCommand(argv, std::chrono::seconds(120), &log);
    // The rename is tried only after ffmpeg has succeeded and left a file that is not empty. On
    // failure the partial file is removed and ffmpeg's output goes into the exception.
    if (rc != 0 || !exists(temp) || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        throw std::runtime_error("ffmpeg could not make " + path + ": " + log);
    }
    return path;
}

}  // namespace kestrova::peers
