// strobin as a process against GStreamer's RTSP server: UDP and TCP (-p),
// decoding on and off (-d), several players and iterations. The variants
// run at the same time to keep the suite short.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "peers/RtspServerPeer.h"
#include "peers/Subprocess.h"

using kestrova::peers::Subprocess;
namespace mounts = kestrova::peers::mounts;

namespace {

enum class Size { Shown, Absent, Either };

struct Variant {
    const char* name;
    const char* mount;
    std::vector<std::string> flags;
    const char* seconds;
    const char* iterations;
    // A progress line shows the size of the frame it counted; with audio
    // beside video that frame is mostly audio (0x0), so the picture size is
    // checked on the video-only mount.
    Size pictureSize;
};

// A line of the player (prefix "[n] ") that contains text.
bool playerLine(const std::string& output, const std::string& player, const std::string& text) {
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (line.rfind(player, 0) == 0 && line.find(text) != std::string::npos) return true;
        start = end + 1;
    }
    return false;
}

class StrobinRtsp : public kestrova::peers::RtspServerTest {};

TEST_F(StrobinRtsp, PlayersPrintFrameLinesInEveryVariant) {
    const std::vector<Variant> variants = {
        // Five seconds a turn: on a busy machine the server's first frames
        // come late, and 100 frames must still fit after them.
        {"udp", mounts::kH264Aac, {}, "5", "2", Size::Either},
        {"tcp", mounts::kH264Aac, {"-p"}, "5", "2", Size::Either},
        {"udp raw", mounts::kH264Aac, {"-d"}, "5", "2", Size::Absent},
        {"tcp raw", mounts::kH264Aac, {"-p", "-d"}, "5", "2", Size::Absent},
        // 100 frames of 15 fps video take about seven seconds after the
        // first key frame.
        {"udp video", mounts::kH264, {}, "11", "1", Size::Shown},
        {"tcp video", mounts::kH264, {"-p"}, "11", "1", Size::Shown},
        // The buffer holds half a second, and empties itself when the stream's
        // times step back as RTCP synchronises them.
        {"udp jitter buffer", mounts::kH264Aac, {"-b", "500"}, "8", "2", Size::Either},
    };
    std::vector<std::unique_ptr<Subprocess>> runs;
    for (const Variant& v : variants) {
        std::vector<std::string> argv = {STROBIN_PATH, "-u", server().url(v.mount), "-n", "2",
                                         "-t", v.seconds, "-i", v.iterations};
        argv.insert(argv.end(), v.flags.begin(), v.flags.end());
        runs.push_back(std::make_unique<Subprocess>());
        std::string error;
        ASSERT_TRUE(runs.back()->start(argv, Subprocess::Output::Capture, &error)) << error;
    }
    for (size_t i = 0; i < variants.size(); ++i) {
        const Variant& v = variants[i];
        std::string output;
        ASSERT_TRUE(runs[i]->finish(&output, std::chrono::seconds(60))) << v.name;
        EXPECT_EQ(runs[i]->exitCode(), 0) << v.name;
        EXPECT_NE(output.find("Iteration: 1\n"), std::string::npos) << v.name;
        if (std::string(v.iterations) == "2") {
            EXPECT_NE(output.find("Iteration: 2\n"), std::string::npos) << v.name;
        }
        EXPECT_EQ(output.find("STOPPED"), std::string::npos) << v.name << "\n" << output;
        for (const char* player : {"[0] ", "[1] "}) {
            EXPECT_TRUE(playerLine(output, player, "Got 100 frames ("))
                << v.name << " " << player << "\n" << output;
            EXPECT_TRUE(playerLine(output, player, "State_changed: PLAY_FROM_SERVER")) << v.name;
            bool buffered = std::find(v.flags.begin(), v.flags.end(), "-b") != v.flags.end();
            EXPECT_EQ(playerLine(output, player, "State_changed: BUFFERING"), buffered) << v.name;
        }
        // Decoded pictures carry their size in the progress lines.
        std::string size = "(" + std::to_string(mounts::kLiveWidth) + "x" +
                           std::to_string(mounts::kLiveHeight) + ")";
        if (v.pictureSize != Size::Either) {
            EXPECT_EQ(output.find(size) != std::string::npos, v.pictureSize == Size::Shown)
                << v.name << "\n" << output;
        }
    }
}

}  // namespace
