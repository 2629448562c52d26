// strobin's option rules: parsing and refusals, the usage text, the mapping
// into each player's configuration, and the record-file naming.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StrobinOptions.h"

namespace {

// Builds the argument array that main would receive. The program name goes in before any pointer
// is taken, because inserting moves the strings. The pointers lead into this function's own copy
// of the arguments, so the parser gets writable text that lives until it returns. The count leaves
// out the closing null: {"-u", "x"} gives a count of 3 and four pointers.
StrobinParse parse(std::vector<std::string> args, StrobinOptions& options) {
    args.insert(args.begin(), "strobin");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return parseStrobinOptions(static_cast<int>(args.size()), argv.data(), options);
}

// Checks only which outcome a command line leads to; the values it stores are checked in the next
// test. A missing or empty URL, an unknown option and a number out of range or malformed all give
// Usage, while a request for help gives Help even without a URL.
TEST(StrobinOptions, ParseOutcomes) {
    // The numeric limits are tested in pairs, the last value accepted and the first refused: 256
    // and 257 players, 4294967295 (2^32 - 1) and 4294967296 iterations, 2147483647 (2^31 - 1) and
    // 2147483648 for the buffer. A number must be plain digits to its end, so "10s", "+3" and an
    // empty string are refused too.
    const struct {
        std::vector<std::string> args;
        StrobinParse expected;
    } cases[] = {
        {{}, StrobinParse::Usage},
        {{"-h"}, StrobinParse::Help},
        {{"--help"}, StrobinParse::Help},
        {{"-u", "rtsp://h/x"}, StrobinParse::Run},
        {{"--url", ""}, StrobinParse::Usage},
        {{"-u"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "-q"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "--no-such"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "-n", "0"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "-n", "1"}, StrobinParse::Run},
        {{"-u", "rtsp://h/x", "-n", "256"}, StrobinParse::Run},
        {{"-u", "rtsp://h/x", "-n", "257"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "-t", "-5"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "-t", "ten"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "-t", "10s"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "-i", "4294967295"}, StrobinParse::Run},
        {{"-u", "rtsp://h/x", "-i", "4294967296"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "-b", ""}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "-b", "2147483647"}, StrobinParse::Run},
        {{"-u", "rtsp://h/x", "-b", "2147483648"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "-r", "+3"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "-l", "-1"}, StrobinParse::Usage},
        {{"-u", "rtsp://h/x", "--use-hw-decoder", "-d"}, StrobinParse::Run},
    };
    for (const auto& c : cases) {
        // Fresh options for each case, so nothing stored by an earlier command line can affect a
        // later one.
        StrobinOptions options;
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(parse(c.args, options), c.expected) << shown;
    }
}

// Parses three command lines: the URL alone for the defaults, then every option in its long form,
// then the short forms.
TEST(StrobinOptions, DefaultsAndEveryOption) {
    StrobinOptions defaults;
    ASSERT_EQ(parse({"-u", "rtsp://h/x"}, defaults), StrobinParse::Run);
    EXPECT_EQ(defaults.players, 1u);
    EXPECT_EQ(defaults.playbackTime, 10u);
    EXPECT_EQ(defaults.bufferLen, 0u);
    // The largest 32-bit value stands for the "infinity" that the usage text gives as the default.
    EXPECT_EQ(defaults.iterations, 4294967295u);
    EXPECT_EQ(defaults.recordTime, 5u);
    EXPECT_EQ(defaults.recordLoop, 0u);
    EXPECT_TRUE(defaults.fileName.empty());
    EXPECT_FALSE(defaults.verbose || defaults.hwDecoder || defaults.rtpOverTcp ||
                 defaults.disableDecoding || defaults.fastPlay);

    // Each value given here differs from its default, for example 7 players against 1 and 0
    // iterations against 4294967295, so an option that was parsed but not stored would show.
    StrobinOptions all;
    ASSERT_EQ(parse({"--url", "rtsp://h/y", "--players-num", "7", "--playback-time", "3",
                     "--buffer-len", "200", "--verbose", "--use-hw-decoder", "--iterations-num",
                     "0", "--use-rtp-over-tcp", "--disable-decoding", "--filename", "r.mov",
                     "--record-time", "2", "--record-loop", "9", "--fast-play"},
                    all),
              StrobinParse::Run);
    EXPECT_EQ(all.url, "rtsp://h/y");
    EXPECT_EQ(all.players, 7u);
    EXPECT_EQ(all.playbackTime, 3u);
    EXPECT_EQ(all.bufferLen, 200u);
    EXPECT_EQ(all.iterations, 0u);
    EXPECT_EQ(all.fileName, "r.mov");
    EXPECT_EQ(all.recordTime, 2u);
    EXPECT_EQ(all.recordLoop, 9u);
    EXPECT_TRUE(all.verbose && all.hwDecoder && all.rtpOverTcp && all.disableDecoding &&
                all.fastPlay);

    StrobinOptions shortForms;
    // Five flags share one argument, which checks that short options without a value can be
    // grouped behind a single dash.
    ASSERT_EQ(parse({"-vxpdy", "-u", "u", "-n", "2", "-t", "1", "-b", "5", "-i", "3", "-f", "f",
                     "-r", "4", "-l", "6"},
                    shortForms),
              StrobinParse::Run);
    EXPECT_EQ(shortForms.players, 2u);
    EXPECT_EQ(shortForms.iterations, 3u);
    EXPECT_EQ(shortForms.recordLoop, 6u);
    EXPECT_TRUE(shortForms.fastPlay && shortForms.disableDecoding);
}

// Each row adds its flags to a plain URL and gives the configuration they must lead to. Decoder
// mode is 3 without flags, 1 with -x and 0 with -d; -d wins over -x in either order, hence the two
// rows with both. -p changes the transport from 1 to 0, and -b 350 arrives as a jitter buffer of
// 350 ms.
TEST(StrobinOptions, PlayerConfiguration) {
    const struct {
        std::vector<std::string> flags;
        int rtpTransport;
        int decoderMode;
        int jitterMs;
    } cases[] = {
        {{}, 1, 3, 0},
        {{"-x"}, 1, 1, 0},
        {{"-d"}, 1, 0, 0},
        {{"-d", "-x"}, 1, 0, 0},
        {{"-x", "-d"}, 1, 0, 0},
        {{"-p"}, 0, 3, 0},
        {{"-b", "350"}, 1, 3, 350},
    };
    // Only the address matters: the configuration must carry this same pointer as its client data.
    int record = 0;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-u", "rtsp://h/x"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        StrobinOptions options;
        // A refused command line ends the whole test here, as its options would say nothing about
        // the mapping.
        ASSERT_EQ(parse(args, options), StrobinParse::Run);
        ks_player_config_t config = strobinPlayerConfig(options, &record);
        // The row without flags needs its own label, since an empty vector has no first element to
        // read.
        std::string shown = c.flags.empty() ? "(none)" : c.flags[0];
        EXPECT_EQ(config.rtp_transport, c.rtpTransport) << shown;
        EXPECT_EQ(config.decoder_mode, c.decoderMode) << shown;
        EXPECT_EQ(config.pixel_format, KS_PLAYER_PIXEL_FORMAT_BGR24) << shown;
        EXPECT_EQ(config.cache_size_mb, 0) << shown;
        EXPECT_EQ(config.jitter_buffer_ms, c.jitterMs) << shown;
        void* clientData = config.client_data;  // a packed member: no reference to it
        EXPECT_EQ(clientData, &record) << shown;
    }
}

// A single player keeps the name as given. With more, the player's index goes before the last dot
// of the file name, so "a.b.mov" with index 1 becomes "a.b1.mov", or at the end when there is no
// extension. Dots in the folder part don't count: "dir.v2/rec" becomes "dir.v2/rec0", not
// "dir0.v2/rec".
TEST(StrobinOptions, RecordFileNames) {
    const struct {
        const char* name;
        uint32_t players;
        uint32_t index;
        const char* expected;
    } cases[] = {
        {"rec.mov", 1, 0, "rec.mov"},
        {"rec.mov", 3, 0, "rec0.mov"},
        {"rec.mov", 3, 2, "rec2.mov"},
        {"rec", 2, 0, "rec0"},
        {"rec", 2, 1, "rec1"},
        {"a.b.mov", 2, 1, "a.b1.mov"},
        {"out/rec.mov", 12, 11, "out/rec11.mov"},
        {"./rec", 2, 1, "./rec1"},
        {"dir.v2/rec", 2, 0, "dir.v2/rec0"},
        {"dir.v2/rec.mov", 2, 0, "dir.v2/rec0.mov"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strobinRecordFileName(c.name, c.players, c.index), c.expected)
            << c.name << " " << c.players << " " << c.index;
}

// The option list is compared byte for byte, spelling and column spacing included, so an edit to
// the program's text needs the same edit here.
TEST(StrobinOptions, UsageTextIsTheProgramsOwn) {
    const std::string expected =
        "Usage: ./strobin options\n"
        "Options:\n"
        "-u, --url              RTSP URL        \n"
        "-n, --players-num      Number of concurrent players (default 1)\n"
        "-b, --buffer-len       Playout buffer length (in ms)\n"
        "-t, --playback-time    Time of seconds for each iteration (defalut 10secs)\n"
        "-i, --iterations-num   Number of iterations (default infinity)\n"
        "-x, --use-hw-decoder   Use hardware decoder\n"
        "-p, --use-rtp-over-tcp Force RTP-over-TCP\n"
        "-d, --disable-decoding Disable decoding at all. -x does no matter\n"
        "-f, --filename         File name to record video to\n"
        "-r, --record-time      Time to record to file (in seconds) (default 5secs)\n"
        "-l, --record-loop      Recording loop interval (in seconds) (default 0secs - no loop)\n"
        "-y, --fast-play        Archive fast playback\n"
        "-v, --verbose          Be verbose\n"
        "-h, --help           Show this help\n";
    // The name passed in must appear both in the first line and in the example command.
    std::string usage = strobinUsage("./strobin");
    ASSERT_GT(usage.size(), expected.size());
    EXPECT_EQ(usage.substr(0, expected.size()), expected);
    // What follows the list is checked in pieces: how it starts, the port and path, two parameter
    // names and how it ends. The host and the parameter values are left open.
    std::string example = usage.substr(expected.size());
    const std::string start = "Example: ./strobin -u \"rtsp://";
    EXPECT_EQ(example.compare(0, start.size(), start), 0) << example;
    EXPECT_NE(example.find(":8554/xmedia?"), std::string::npos) << example;
    EXPECT_NE(example.find("dev="), std::string::npos) << example;
    EXPECT_NE(example.find("authorizationid="), std::string::npos) << example;
    const std::string end = "\" -n 4 -t 30\n";
    // Stops the test when the example is too short, because the unsigned subtraction below would
    // wrap round and substr would throw.
    ASSERT_GT(example.size(), end.size());
    EXPECT_EQ(example.substr(example.size() - end.size()), end) << example;
}

}  // namespace
