// A host that records a stored stream into an archive, for tests that kill
// it or run it beside others: archive_record_probe <url> <base> <seconds>.
// Plays the URL as a stored stream, starts the recording on the first
// PLAY_FROM_SERVER and prints each recording status as
// "status <status> <chunk time> <file name>|<message>" (standard output,
// flushed). With seconds > 0 it ends the recording that long after the first
// STARTED, waits until every recorder has reported its end, prints "done"
// and exits 0; with 0 it records until it is killed.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ks_player.h"

namespace {

struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    ks_player_context_t* ctx = nullptr;
    bool recording = false;
    int begun = 0;  // STARTED and SKIPPED reports
    int over = 0;   // ENDED and ERROR reports
};

void onState(int state, const ks_player_result_t*, void* clientData) {
    Host* host = static_cast<Host*>(clientData);
    if (state == OPENED) ks_player_play(host->ctx);
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        if (state == PLAY_FROM_SERVER && !host->recording) start = host->recording = true;
    }
    if (start && !ks_player_start_recording(host->ctx, nullptr, nullptr)) {
        printf("refused\n");
        fflush(stdout);
    }
}

void onRecordingStatus(const ks_player_recording_status_t* s, void* clientData) {
    Host* host = static_cast<Host*>(clientData);
    printf("status %d %lld %s|%s\n", s->status, static_cast<long long>(s->chunk_time),
           s->file_name != nullptr ? s->file_name : "", s->message != nullptr ? s->message : "");
    fflush(stdout);
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        if (s->status == 1 || s->status == 5) ++host->begun;
        if (s->status == 3 || s->status == 4) ++host->over;
    }
    host->changed.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <url> <base> <seconds>\n", argv[0]);
        return 2;
    }
    const int seconds = atoi(argv[3]);
    Host host;
    ks_player_config_t config = {};
    config.rtp_transport = 0;
    config.decoder_mode = 3;  // frames reach the recorder only while decoding
    config.pixel_format = KS_PLAYER_PIXEL_FORMAT_BGR24;
    config.client_data = &host;
    host.ctx = ks_player_create(&config);
    ks_player_callbacks_t table = {};
    table.on_state_changed = onState;
    table.on_recording_status = onRecordingStatus;
    ks_player_set_callbacks(host.ctx, &table);
    if (!ks_player_store(host.ctx, argv[1], argv[2])) return 1;
    std::unique_lock<std::mutex> lock(host.mutex);
    if (!host.changed.wait_for(lock, std::chrono::seconds(60), [&] { return host.begun > 0; })) return 1;
    if (seconds <= 0) {
        host.changed.wait(lock, [] { return false; });
    }
    host.changed.wait_for(lock, std::chrono::seconds(seconds), [] { return false; });
    lock.unlock();
    ks_player_end_recording(host.ctx);
    lock.lock();
    const bool ended = host.changed.wait_for(lock, std::chrono::seconds(60), [&] { return host.over >= host.begun; });
    lock.unlock();
    ks_player_destroy(host.ctx);
    printf("done\n");
    fflush(stdout);
    return ended ? 0 : 1;
}
