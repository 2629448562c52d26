#pragma once
// strobin's command line: the options, their parsing and the usage text, and
// the rules that turn them into each player's settings. Main thread only.

#include <cstdint>
#include <string>

#include "ks_player.h"

struct StrobinOptions {
    std::string url;
    uint32_t players = 1;
    uint32_t playbackTime = 10;  // seconds per iteration
    uint32_t bufferLen = 0;      // jitter buffer, milliseconds
    uint32_t iterations = UINT32_MAX;
    bool verbose = false;
    bool hwDecoder = false;
    bool rtpOverTcp = false;
    bool disableDecoding = false;
    std::string fileName;  // empty: no recording
    uint32_t recordTime = 5;  // seconds
    uint32_t recordLoop = 0;  // seconds between recordings, 0 = once
    bool fastPlay = false;
};

enum class StrobinParse {
    Run,    // options complete
    Help,   // -h: usage, exit status 0
    Usage,  // bad or missing option: usage, exit status 1
};

// Most players one run may have.
constexpr uint32_t kStrobinMaxPlayers = 256;

// Parses argv (getopt_long, restarted on every call). Numbers must be plain
// decimal digits that fit 32 bits; -n must lie in 1..256; the URL must not
// be empty.
StrobinParse parseStrobinOptions(int argc, char* const argv[], StrobinOptions& options);

// The usage text for the program name given.
std::string strobinUsage(const char* program);

// The file player `index` of `players` records into: the name itself for one
// player; otherwise the index inserted before the last "." of the file's own
// name (not of a directory), or appended when it has none.
std::string strobinRecordFileName(const std::string& name, uint32_t players, uint32_t index);

// The configuration block every player gets.
ks_player_config_t strobinPlayerConfig(const StrobinOptions& options, void* clientData);
