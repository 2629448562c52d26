// One live player, as a host runs it for a camera: RTP over the RTSP
// connection, the library's decoding (decoder mode 2), pictures in the
// decoder's own format. Prints the wall-clock time of every picture
// callback, one "picture <seconds>.<microseconds>" line each, after the run.
// Driven by bench/live_latency_bench.py.
//
// Usage: live_latency_bench URL SECONDS
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ks_player.h"

namespace {

struct Host {
  std::mutex mutex;
  std::vector<timeval> pictures;
  ks_player_context_t* ctx = nullptr;
};

void onState(int state, const ks_player_result_t*, void* clientData) {
  if (state == OPENED) ks_player_play(static_cast<Host*>(clientData)->ctx);
}

void onFrame(const ks_player_frame_t* frame, const ks_player_time_range_t*, unsigned, void* clientData) {
  if (frame->stream == nullptr || frame->stream->media_type != 1 || frame->width == 0) return;
  timeval now;
  gettimeofday(&now, nullptr);
  Host* host = static_cast<Host*>(clientData);
  std::lock_guard<std::mutex> lock(host->mutex);
  host->pictures.push_back(now);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "Usage: %s URL SECONDS\n", argv[0]);
    return 2;
  }
  Host host;
  ks_player_config_t config = {};
  config.rtp_transport = 0;
  config.decoder_mode = 2;
  config.pixel_format = KS_PLAYER_PIXEL_FORMAT_NATIVE;
  config.client_data = &host;
  host.ctx = ks_player_create(&config);
  if (host.ctx == nullptr) return 1;
  ks_player_callbacks_t table = {};
  table.on_frame = onFrame;
  table.on_state_changed = onState;
  ks_player_set_callbacks(host.ctx, &table);
  if (!ks_player_open(host.ctx, argv[1], 0.0f, nullptr)) return 1;
  sleep(static_cast<unsigned>(atoi(argv[2])));
  ks_player_destroy(host.ctx);
  std::lock_guard<std::mutex> lock(host.mutex);
  for (const timeval& t : host.pictures)
    printf("picture %ld.%06ld\n", static_cast<long>(t.tv_sec), static_cast<long>(t.tv_usec));
  return 0;
}
