// strobin: puts load on a stream server. Opens a number of concurrent
// players on one URL, lets them play for a fixed time, destroys them and
// repeats; optionally every player records into a file.

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "StrobinOptions.h"
#include "TestPlayer.h"

int main(int argc, char* argv[]) {
    // Progress lines are read through pipes while the test runs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    StrobinOptions options;
    StrobinParse parse = parseStrobinOptions(argc, argv, options);
    if (parse == StrobinParse::Help) {
        fputs(strobinUsage(argv[0]).c_str(), stderr);
        return 0;
    }
    srand(static_cast<unsigned>(time(nullptr)));
    if (parse == StrobinParse::Usage) {
        fputs(strobinUsage(argv[0]).c_str(), stderr);
        return 1;
    }
    for (uint64_t iteration = 1; iteration <= options.iterations; ++iteration) {
        printf("Iteration: %d\n", static_cast<int>(iteration));
        std::vector<std::unique_ptr<TestPlayer>> players;
        for (uint32_t index = 0; index < options.players; ++index) {
            auto player = std::make_unique<TestPlayer>(options, static_cast<int>(index));
            if (!player->init()) continue;
            if (!options.fileName.empty())
                player->setRecordFile(
                    strobinRecordFileName(options.fileName, options.players, index));
            player->setRecordTime(options.recordTime);
            player->setRecordLoop(options.recordLoop);
            player->open(options.url);
            players.push_back(std::move(player));
        }
        std::this_thread::sleep_for(std::chrono::seconds(options.playbackTime));
        for (auto& player : players) {
            player->destroy();
            player.reset();
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 0;
}
