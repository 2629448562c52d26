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
    // Iterations whose players must each show their frames: a later iteration
    // opens new players after the earlier ones were destroyed.
    int iterations;
    // A progress line shows the size of the frame it counted; with audio
    // beside video that frame is mostly audio (0x0), so the picture size is
    // checked on the video-only mount.
    Size pictureSize;
};

// What one strobin run printed, line by line, until each of the iterations
// it had to show had a player line with 100 frames and PLAY_FROM_SERVER for
// both players. strobin runs without an iteration limit: an iteration whose
// frames came too late on a busy machine is followed by another, and the
// run stops once the condition holds.
struct Watch {
    const Variant* variant = nullptr;
    std::unique_ptr<Subprocess> process = std::make_unique<Subprocess>();
    std::string output;
    int iteration = 0;
    int shown = 0;  // iterations in which both players showed 100 frames
    bool framesSeen[2] = {false, false};
    bool playing[2] = {false, false};
    bool done = false;

    void take(const std::string& line) {
        output += line + "\n";
        if (line.rfind("Iteration: ", 0) == 0) {
            ++iteration;
            framesSeen[0] = framesSeen[1] = playing[0] = playing[1] = false;
            return;
        }
        for (int player = 0; player < 2; ++player) {
            std::string prefix = "[" + std::to_string(player) + "] ";
            if (line.rfind(prefix, 0) != 0) continue;
            if (line.find("Got 100 frames (") != std::string::npos) framesSeen[player] = true;
            if (line.find("State_changed: PLAY_FROM_SERVER") != std::string::npos) playing[player] = true;
        }
        if (framesSeen[0] && framesSeen[1] && playing[0] && playing[1]) {
            ++shown;
            framesSeen[0] = framesSeen[1] = false;
            if (shown >= variant->iterations) done = true;
        }
    }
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
        // An iteration plays for a fixed time, in which each player must
        // count its first 100 frames: on a busy machine, under a sanitizer,
        // opening and the first key frame took more than five seconds.
        {"udp", mounts::kH264Aac, {}, "12", 2, Size::Either},
        {"tcp", mounts::kH264Aac, {"-p"}, "12", 2, Size::Either},
        {"udp raw", mounts::kH264Aac, {"-d"}, "12", 2, Size::Absent},
        {"tcp raw", mounts::kH264Aac, {"-p", "-d"}, "12", 2, Size::Absent},
        // 100 frames of 15 fps video take about seven seconds after the
        // first key frame.
        {"udp video", mounts::kH264, {}, "15", 1, Size::Shown},
        {"tcp video", mounts::kH264, {"-p"}, "15", 1, Size::Shown},
        // The buffer holds half a second, and empties itself when the stream's
        // times step back as RTCP synchronises them.
        {"udp jitter buffer", mounts::kH264Aac, {"-b", "500"}, "12", 2, Size::Either},
    };
    std::vector<Watch> watches(variants.size());
    for (size_t i = 0; i < variants.size(); ++i) {
        const Variant& v = variants[i];
        watches[i].variant = &v;
        std::vector<std::string> argv = {STROBIN_PATH, "-u", server().url(v.mount), "-n", "2", "-t", v.seconds};
        argv.insert(argv.end(), v.flags.begin(), v.flags.end());
        std::string error;
        ASSERT_TRUE(watches[i].process->start(argv, Subprocess::Output::Capture, &error)) << error;
    }
    // A generous bound for a busy machine: the runs end as soon as they have shown their frames.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    for (;;) {
        bool allDone = true;
        for (Watch& w : watches) {
            std::string line;
            while (!w.done && w.process->readLine(&line, std::chrono::milliseconds(20))) w.take(line);
            allDone = allDone && w.done;
        }
        if (allDone || std::chrono::steady_clock::now() > deadline) break;
    }
    for (Watch& w : watches) {
        w.process->stop();
        const Variant& v = *w.variant;
        EXPECT_TRUE(w.done) << v.name << ": " << w.shown << " of " << v.iterations
                            << " iterations showed frames for both players\n" << w.output;
        EXPECT_EQ(w.output.find("STOPPED"), std::string::npos) << v.name << "\n" << w.output;
        bool buffered = std::find(v.flags.begin(), v.flags.end(), "-b") != v.flags.end();
        for (const char* player : {"[0] ", "[1] "}) {
            EXPECT_EQ(playerLine(w.output, player, "State_changed: BUFFERING"), buffered) << v.name;
        }
        // Decoded pictures carry their size in the progress lines.
        std::string size = "(" + std::to_string(mounts::kLiveWidth) + "x" +
                           std::to_string(mounts::kLiveHeight) + ")";
        if (v.pictureSize != Size::Either) {
            EXPECT_EQ(w.output.find(size) != std::string::npos, v.pictureSize == Size::Shown)
                << v.name << "\n" << w.output;
        }
    }
}

}  // namespace
