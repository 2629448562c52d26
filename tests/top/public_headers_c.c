/* The public headers compiled as C: their records must lay out exactly as
 * the kit (C++) sees them. */
#include <stddef.h>

#include "ks_client.h"
#include "ks_common.h"
#include "ks_player.h"
#include "ks_renderer.h"

/* Answers by number with one layout figure as the C compiler computes it, so a caller built as C++
   can compare it with its own offsetof or sizeof. Cases 10 and 12 give whole sizes, the others a
   member offset. An unknown number yields (size_t)-1, which no real offset or size equals. */
size_t ks_test_c_offset(int which) {
    switch (which) {
        case 0: return offsetof(ks_player_config_t, client_data);
        case 1: return offsetof(ks_player_stream_info_t, codec_name);
        case 2: return offsetof(ks_player_stream_info_t, metadata);
        case 3: return offsetof(ks_player_frame_t, timestamp);
        case 4: return offsetof(ks_player_frame_t, metadata_len);
        case 5: return offsetof(ks_player_result_t, message);
        case 6: return offsetof(ks_player_recording_status_t, chunk_time);
        case 7: return offsetof(ks_player_recording_status_t, message);
        case 8: return offsetof(ks_result_t, message);
        case 9: return offsetof(ks_result_t, data);
        case 10: return sizeof(ks_player_time_range_t);
        case 11: return offsetof(ks_player_callbacks_t, on_log);
        case 12: return sizeof(ks_client_config_t);
        default: return (size_t)-1;
    }
}
