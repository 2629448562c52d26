// strobin recording (-f, -r, -l) as a process: against GStreamer's RTSP
// server each player records its own file once and the later rounds of the
// loop find the file done and skip it; a motion-JPEG camera over HTTP is
// recorded as well. The variants run at the same time to keep the suite
// short.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <thread>
#include <csignal>
#include <cstdlib>

#include "impl/record/RecordedFile.h"
#include "peers/GstPayloader.h"
#include "peers/MjpegServerPeer.h"
#include "peers/RtspServerPeer.h"
#include "peers/Subprocess.h"

using kestrova::media::test::decodeErrors;
using kestrova::media::test::probe;
using kestrova::media::test::Probe;
using kestrova::peers::MjpegServerPeer;
using kestrova::peers::Subprocess;
namespace mounts = kestrova::peers::mounts;

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct Variant {
    const char* name;
    std::string url;
    const char* players;
    std::vector<std::string> files;  // what -f rec.mov becomes
    const char* codec;
    bool loop;         // -l 1: the file is found done on the next round
    size_t minFrames;  // two seconds of video from the first key frame on
    size_t maxFrames;
};

class StrobinRecording : public kestrova::peers::RtspServerTest {};

}  // namespace

TEST_F(StrobinRecording, EachPlayerRecordsItsFileOnceAndLaterRoundsSkipIt) {
    MjpegServerPeer camera({}, MjpegServerPeer::Pictures{"320x240", 20, 5, 10.0});
    const std::vector<Variant> variants = {
        // 15 fps H.264.
        {"rtsp", server().url(mounts::kH264), "2", {"rec0.mov", "rec1.mov"}, "h264", true, 10, 45},
        // 10 fps motion JPEG, every picture a key frame.
        {"mjpeg", camera.url(), "1", {"rec.mov"}, "mjpeg", false, 10, 30},
    };
    std::vector<std::unique_ptr<gstpeer::TempDir>> dirs;
    std::vector<std::unique_ptr<Subprocess>> runs;
    for (const Variant& v : variants) {
        dirs.push_back(std::make_unique<gstpeer::TempDir>());
        // Two seconds of recording, a second's pause, then the loop comes
        // round again while the stream still plays: fifteen seconds leave
        // room for an opening that takes ten on a busy machine.
        std::vector<std::string> argv = {STROBIN_PATH, "-u", v.url, "-n", v.players, "-i", "1", "-t", "15",
                                         "-f", dirs.back()->file("rec.mov"), "-r", "2"};
        if (v.loop) argv.insert(argv.end(), {"-l", "1"});
        runs.push_back(std::make_unique<Subprocess>());
        std::string error;
        ASSERT_TRUE(runs.back()->start(argv, Subprocess::Output::Capture, &error)) << error;
    }
    for (size_t i = 0; i < variants.size(); ++i) {
        const Variant& v = variants[i];
        SCOPED_TRACE(v.name);
        std::string output;
        ASSERT_TRUE(runs[i]->finish(&output, std::chrono::seconds(120)));
        EXPECT_EQ(runs[i]->exitCode(), 0) << output;
        EXPECT_EQ(output.find("Recording status: ERROR"), std::string::npos) << output;
        for (const std::string& name : v.files) {
            const std::string file = dirs[i]->file(name);
            SCOPED_TRACE(file);
            const std::string skipped = "Recording status: SKIPPED. Error: Recording to '" + file + " is already done\n";
            EXPECT_EQ(output.find(skipped) != std::string::npos, v.loop) << output;
            EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);
            Probe p = probe(file);
            ASSERT_TRUE(p.ok) << p.error;
            EXPECT_EQ(p.codec, v.codec);
            // The recording starts with the session: a player that joined the
            // stream between key frames begins with the session description's
            // parameter sets and a predicted picture.
            EXPECT_NE(std::count(p.keys.begin(), p.keys.end(), true), 0);
            EXPECT_GE(p.pts.size(), v.minFrames);
            EXPECT_LE(p.pts.size(), v.maxFrames);
            EXPECT_EQ(decodeErrors(file), "");
        }
        // Each recording ends, and so does each skipped round.
        EXPECT_GE(occurrences(output, "Recording status: ENDED.\n"), v.files.size() * (v.loop ? 2 : 1)) << output;
    }
    // With more than one player the index goes before the extension.
    EXPECT_NE(access(dirs[0]->file("rec.mov").c_str(), F_OK), 0);
}

// A recording process killed without a chance to finish its file: the
// fragments written so far stay in the temporary file, which decodes up to
// about the last key frame or second before the kill.
TEST_F(StrobinRecording, ARecordingCutByAKillKeepsWhatWasWritten) {
    gstpeer::TempDir dir;
    const std::string file = dir.file("k.mov");
    Subprocess run;
    std::string error;
    // Recording and playing far longer than the test waits: the kill ends them.
    ASSERT_TRUE(run.start({STROBIN_PATH, "-u", server().url(mounts::kH264), "-n", "1", "-i", "1", "-t", "300",
                           "-f", file, "-r", "280"},
                          Subprocess::Output::Capture, &error))
        << error;
    const std::string temp = file + ".tmp";
    auto framesIn = [&] {
        return std::atoi(kestrova::media::test::runCommand(
                             "ffprobe -v quiet -count_frames -select_streams v:0 -show_entries "
                             "stream=nb_read_frames -of csv=p=0 '" + temp + "'")
                             .c_str());
    };
    // Wait until the written fragments hold two seconds of pictures (15 fps, fragments of at
    // most a second, the first from the first key frame on), however long a busy machine takes
    // to open the stream and write them.
    const int kTwoSeconds = 15 * 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (!(kestrova::media::test::fileExists(temp) && framesIn() >= kTwoSeconds) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(kestrova::media::test::fileExists(temp));
    ASSERT_GE(framesIn(), kTwoSeconds) << "the recording never held two seconds";
    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    std::string output;
    run.finish(&output, std::chrono::seconds(10));
    // The cut file keeps what was written before the kill.
    EXPECT_GE(framesIn(), kTwoSeconds);
}
