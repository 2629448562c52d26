// One publisher run on the test source: FFmpeg's test pattern of the given
// size and rate for the given seconds, captured, encoded and pushed to the
// receiver URL. Driven by bench/publisher_bench.py, which measures it.
// Usage: publisher_bench <receiver url> <WxH> <rate> <seconds> <bitrate>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/CaptureInput.h"
#include "ks_publisher.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <receiver url> <WxH> <rate> <seconds> <bitrate>\n", argv[0]);
        return 2;
    }
    kestrova::client::CaptureInput::useTestSource(true, std::atof(argv[4]));
    ks_publisher_context_t* publisher = ks_publisher_new();
    if (publisher == nullptr) return 1;
    const std::string params = std::string(argv[2]) + "/I420/" + argv[3];
    int ret = ks_publisher_run(publisher, "", "", params.c_str(), argv[1], std::atoi(argv[5]));
    ks_publisher_destroy(publisher);
    return ret == 0 ? 0 : 1;
}
