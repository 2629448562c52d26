/*
 * Checks that the public C structs have one memory layout for C and C++ callers. Each row pairs an
 * offset or size computed by this C++ build with a literal, and the C side must give the same
 * literal for that row.
 */
#include <cstddef>

#include <gtest/gtest.h>

#include "ks_client.h"
#include "ks_common.h"
#include "ks_player.h"

extern "C" size_t ks_test_c_offset(int which);

namespace {

struct Layout {
    const char* member;
    size_t cxxOffset;
    size_t expected;  // 4-byte packing: pointers may follow a 32-bit member directly
};

TEST(PublicHeaders, RecordsArePackedToFourBytesAlikeInCAndCxx) {
    // The literals assume 8-byte pointers: ks_result_t.message starts at 4, where natural
    // alignment would move it to 8, and data follows at 12.
    const Layout cases[] = {
        {"ks_player_config_t.client_data", offsetof(ks_player_config_t, client_data), 20},
        {"ks_player_stream_info_t.codec_name", offsetof(ks_player_stream_info_t, codec_name), 12},
        {"ks_player_stream_info_t.metadata", offsetof(ks_player_stream_info_t, metadata), 44},
        {"ks_player_frame_t.timestamp", offsetof(ks_player_frame_t, timestamp), 68},
        {"ks_player_frame_t.metadata_len", offsetof(ks_player_frame_t, metadata_len), 84},
        {"ks_player_result_t.message", offsetof(ks_player_result_t, message), 4},
        {"ks_player_recording_status_t.chunk_time",
         offsetof(ks_player_recording_status_t, chunk_time), 8},
        {"ks_player_recording_status_t.message", offsetof(ks_player_recording_status_t, message),
         24},
        {"ks_result_t.message", offsetof(ks_result_t, message), 4},
        {"ks_result_t.data", offsetof(ks_result_t, data), 12},
        {"sizeof ks_player_time_range_t", sizeof(ks_player_time_range_t), 32},
        {"ks_player_callbacks_t.on_log", offsetof(ks_player_callbacks_t, on_log), 72},
        {"sizeof ks_client_config_t", sizeof(ks_client_config_t), 140},
    };
    // The C helper knows a row only by its position, so adding, removing or reordering rows here
    // must be matched in ks_test_c_offset.
    int which = 0;
    for (const Layout& c : cases) {
        EXPECT_EQ(c.cxxOffset, c.expected) << c.member;
        EXPECT_EQ(ks_test_c_offset(which), c.expected) << c.member << " (C)";
        ++which;
    }
}

}  // namespace
