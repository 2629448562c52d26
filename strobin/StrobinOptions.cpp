/*
 * Turns argv into StrobinOptions, and those into the record file name and ks_player configuration
 * of each player. Parsing sends short and long options through one switch and stops at the first
 * bad one. It writes only the options it meets, so the caller passes a record that already holds
 * the defaults. The two functions that derive player settings just read that record.
 */
#include "StrobinOptions.h"

#include <getopt.h>

namespace {

// A colon marks an option that takes an argument. Each letter here must agree with its entry in
// kLongOptions, whose null flag field makes getopt_long return the same letter for the long form.
const char kShortOptions[] = "hu:n:t:b:vxi:pdf:r:l:y";

const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"url", required_argument, nullptr, 'u'},
    {"players-num", required_argument, nullptr, 'n'},
    {"playback-time", required_argument, nullptr, 't'},
    {"buffer-len", required_argument, nullptr, 'b'},
    {"verbose", no_argument, nullptr, 'v'},
    {"use-hw-decoder", no_argument, nullptr, 'x'},
    {"iterations-num", required_argument, nullptr, 'i'},
    {"use-rtp-over-tcp", no_argument, nullptr, 'p'},
    {"disable-decoding", no_argument, nullptr, 'd'},
    {"filename", required_argument, nullptr, 'f'},
    {"record-time", required_argument, nullptr, 'r'},
    {"record-loop", required_argument, nullptr, 'l'},
    {"fast-play", no_argument, nullptr, 'y'},
    {nullptr, 0, nullptr, 0},
};

// Decimal digits only, at most 32 bits: a sign or any other character is
// refused rather than wrapped into a huge count.
bool parseNumber(const char* text, uint32_t& value) {
    if (text == nullptr || *text == '\0') return false;
    uint64_t result = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        result = result * 10 + static_cast<uint64_t>(*c - '0');
        // Checked after each digit, so the 64-bit sum cannot overflow however long the text is:
        // 4294967295 passes, 4294967296 is refused. A refused text leaves value as it was.
        if (result > UINT32_MAX) return false;
    }
    value = static_cast<uint32_t>(result);
    return true;
}

}  // namespace

StrobinParse parseStrobinOptions(int argc, char* const argv[], StrobinOptions& options) {
    optind = 0;  // full restart of getopt's scan
    for (;;) {
        int option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (option == -1) break;
        bool ok = true;
        switch (option) {
            // Returns at once, so help needs no URL and later options go unread: "-h -n 0" gives
            // Help, while "-n 0 -h" gives Usage.
            case 'h': return StrobinParse::Help;
            case 'u': options.url = optarg; break;
            case 'n':
                // The number is stored before its range is tested: after "-n 300" the result is
                // Usage and players holds 300, so options are meaningful only after Run.
                ok = parseNumber(optarg, options.players) && options.players >= 1 &&
                     options.players <= kStrobinMaxPlayers;
                break;
            case 't': ok = parseNumber(optarg, options.playbackTime); break;
            // Becomes the int jitter_buffer_ms of the configuration.
            case 'b':
                ok = parseNumber(optarg, options.bufferLen) && options.bufferLen <= INT32_MAX;
                break;
            case 'v': options.verbose = true; break;
            case 'x': options.hwDecoder = true; break;
            case 'i': ok = parseNumber(optarg, options.iterations); break;
            case 'p': options.rtpOverTcp = true; break;
            case 'd': options.disableDecoding = true; break;
            case 'f': options.fileName = optarg; break;
            case 'r': ok = parseNumber(optarg, options.recordTime); break;
            case 'l': ok = parseNumber(optarg, options.recordLoop); break;
            case 'y': options.fastPlay = true; break;
            // getopt_long returns '?' for an unknown option or a missing argument.
            default: ok = false; break;
        }
        if (!ok) return StrobinParse::Usage;
    }
    if (options.url.empty()) return StrobinParse::Usage;
    return StrobinParse::Run;
}

std::string strobinUsage(const char* program) {
    std::string text = "Usage: ";
    text += program != nullptr ? program : "strobin";
    text +=
        " options\n"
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
        "-h, --help           Show this help\n"
        "Example: ./strobin -u \"rtsp://127.0.0.1:8554/xmedia?dev=1&authorizationid=1\" -n 4 -t 30\n";
    return text;
}

std::string strobinRecordFileName(const std::string& name, uint32_t players, uint32_t index) {
    if (players <= 1) return name;
    std::string number = std::to_string(index);
    size_t base = name.rfind('/');
    base = base == std::string::npos ? 0 : base + 1;
    size_t dot = name.rfind('.');
    // A dot before base belongs to a directory. For index 2 of 4 players, "/a.b/clip.mp4" becomes
    // "/a.b/clip2.mp4"; in "/a.b/clip" the dot is at 2 and base at 5, so the result is
    // "/a.b/clip2".
    if (dot == std::string::npos || dot < base) return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

ks_player_config_t strobinPlayerConfig(const StrobinOptions& options, void* clientData) {
    ks_player_config_t config;
    config.rtp_transport = options.rtpOverTcp ? 0 : 1;
    // Disabled decoding wins over the hardware decoder when both options are given.
    config.decoder_mode = options.disableDecoding ? 0 : (options.hwDecoder ? 1 : 3);
    config.pixel_format = KS_PLAYER_PIXEL_FORMAT_BGR24;
    config.cache_size_mb = 0;
    // The cast keeps the value because parsing refuses a buffer length above INT32_MAX.
    config.jitter_buffer_ms = static_cast<int>(options.bufferLen);
    config.client_data = clientData;
    return config;
}
