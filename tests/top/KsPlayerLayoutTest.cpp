// Every record that crosses the player interface, member by member: 4-byte
// packing, so a pointer may follow a 32-bit member directly.

#include <cstddef>

#include <gtest/gtest.h>

#include "ks_common.h"
#include "ks_player.h"

namespace {

// Pins the binary layout of the player's C records by comparing what the compiler produced with
// byte numbers written out by hand. The macros turn each record member into a row of name, actual
// value and expected value, and one loop checks the rows. The numbers hold for 8-byte pointers, so
// a 32-bit build would not match them. A second test checks the system time types separately.
struct Member {
    const char* name;
    size_t actual;
    size_t expected;
};

// The stringised type and member join into one label, so a failure names its place, such as
// ks_player_config_t.client_data. The offset counts bytes from the start of the record.
#define KS_AT(type, member, offset) {#type "." #member, offsetof(type, member), offset}
// The size catches what offsets cannot: padding after the last member, or a member added at the
// end.
#define KS_SIZE(type, size) {"sizeof " #type, sizeof(type), size}
// The expected 4 is fixed here because packing caps the alignment that an 8-byte pointer would
// otherwise raise to 8.
#define KS_ALIGN(type) {"alignof " #type, alignof(type), 4}

TEST(KsPlayerLayout, RecordsArePackedToFourBytes) {
    // For example, client_data starts at 20, right after the 4-byte jitter_buffer_ms at 16, and
    // its 8 bytes end the record at 28. With natural alignment it would move to 24 and the size
    // would grow to 32.
    const Member members[] = {
        KS_AT(ks_player_config_t, rtp_transport, 0),
        KS_AT(ks_player_config_t, decoder_mode, 4),
        KS_AT(ks_player_config_t, pixel_format, 8),
        KS_AT(ks_player_config_t, cache_size_mb, 12),
        KS_AT(ks_player_config_t, jitter_buffer_ms, 16),
        KS_AT(ks_player_config_t, client_data, 20),
        KS_SIZE(ks_player_config_t, 28),
        KS_ALIGN(ks_player_config_t),

        KS_AT(ks_player_stream_info_t, media_type, 0),
        KS_AT(ks_player_stream_info_t, reserved, 4),
        KS_AT(ks_player_stream_info_t, duration_ms, 8),
        KS_AT(ks_player_stream_info_t, codec_name, 12),
        KS_AT(ks_player_stream_info_t, clock_rate, 20),
        KS_AT(ks_player_stream_info_t, bits_per_sample, 24),
        KS_AT(ks_player_stream_info_t, channels, 28),
        KS_AT(ks_player_stream_info_t, config, 32),
        KS_AT(ks_player_stream_info_t, config_len, 40),
        KS_AT(ks_player_stream_info_t, metadata, 44),
        KS_SIZE(ks_player_stream_info_t, 52),
        KS_ALIGN(ks_player_stream_info_t),

        KS_AT(ks_player_frame_t, stream, 0),
        KS_AT(ks_player_frame_t, data, 8),
        KS_AT(ks_player_frame_t, linesize, 40),
        KS_AT(ks_player_frame_t, width, 56),
        KS_AT(ks_player_frame_t, height, 60),
        KS_AT(ks_player_frame_t, aspect_ratio, 64),
        KS_AT(ks_player_frame_t, timestamp, 68),
        KS_AT(ks_player_frame_t, metadata, 76),
        KS_AT(ks_player_frame_t, metadata_len, 84),
        KS_SIZE(ks_player_frame_t, 88),
        KS_ALIGN(ks_player_frame_t),

        KS_AT(ks_player_result_t, code, 0),
        KS_AT(ks_player_result_t, message, 4),
        KS_SIZE(ks_player_result_t, 12),
        KS_ALIGN(ks_player_result_t),

        KS_AT(ks_player_time_range_t, first, 0),
        KS_AT(ks_player_time_range_t, last, 16),
        KS_SIZE(ks_player_time_range_t, 32),
        KS_ALIGN(ks_player_time_range_t),

        KS_AT(ks_player_recording_status_t, status, 0),
        KS_AT(ks_player_recording_status_t, progress, 4),
        KS_AT(ks_player_recording_status_t, chunk_time, 8),
        KS_AT(ks_player_recording_status_t, file_name, 16),
        KS_AT(ks_player_recording_status_t, message, 24),
        KS_SIZE(ks_player_recording_status_t, 32),
        KS_ALIGN(ks_player_recording_status_t),

        KS_AT(ks_player_callbacks_t, on_frame, 0),
        KS_AT(ks_player_callbacks_t, on_buffer_range, 8),
        KS_AT(ks_player_callbacks_t, on_state_changed, 16),
        KS_AT(ks_player_callbacks_t, on_new_stream, 24),
        KS_AT(ks_player_callbacks_t, on_stream_info, 32),
        KS_AT(ks_player_callbacks_t, on_allocate_buffers, 40),
        KS_AT(ks_player_callbacks_t, on_lock_buffer, 48),
        KS_AT(ks_player_callbacks_t, on_unlock_buffer, 56),
        KS_AT(ks_player_callbacks_t, on_recording_status, 64),
        KS_AT(ks_player_callbacks_t, on_log, 72),
        KS_SIZE(ks_player_callbacks_t, 80),

        KS_AT(ks_kv_t, key, 0),
        KS_AT(ks_kv_t, value, 8),
        KS_SIZE(ks_kv_t, 16),
    };
    // EXPECT lets the loop run on after a mismatch, so one run lists every member that moved.
    for (const Member& m : members) EXPECT_EQ(m.actual, m.expected) << m.name;
}

TEST(KsPlayerLayout, TimesAreSixtyFourBitPairs) {
    // Seconds and microseconds take 8 bytes each, the same 16 bytes that lie between first and
    // last in ks_player_time_range_t.
    EXPECT_EQ(sizeof(timeval), 16u);
    // A 4-byte time_t would change the size of timeval and shift whatever follows one in a record.
    EXPECT_EQ(sizeof(time_t), 8u);
}

}  // namespace
