/* A host application as small as it gets: plays the stream named by its argument until the
 * first decoded video frame, prints its size and destroys the player. */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include <ks_player.h>

static ks_player_context_t* player;
static atomic_int frames, width, height;

static void on_state_changed(int state, const ks_player_result_t* result, void* data) {
    (void)result, (void)data;
    if (state == OPENED) ks_player_play(player);
}

static void on_frame(const ks_player_frame_t* frame, const ks_player_time_range_t* range, unsigned index,
                     void* data) {
    (void)range, (void)index, (void)data;
    if (frame->width > 0 && atomic_fetch_add(&frames, 1) == 0) {
        width = frame->width;
        height = frame->height;
    }
}

int main(int argc, char** argv) {
    ks_player_config_t config = {.decoder_mode = 2, .pixel_format = KS_PLAYER_PIXEL_FORMAT_YUV420P};
    ks_player_callbacks_t callbacks = {.on_frame = on_frame, .on_state_changed = on_state_changed};
    player = ks_player_create(&config);
    ks_player_set_callbacks(player, &callbacks);
    if (argc < 2 || !ks_player_open(player, argv[1], 1.0f, NULL)) return 2;
    for (int i = 0; i < 600 && frames == 0; ++i) nanosleep(&(struct timespec){0, 50000000}, NULL);
    ks_player_destroy(player);
    printf("%d frames, the first %dx%d\n", frames, width, height);
    return frames > 0 ? 0 : 1;
}
