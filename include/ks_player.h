/*
 * Player interface: plays one stream per player context and hands frames,
 * stream descriptions, states, recording status and log text to the host
 * through a table of callbacks.
 *
 * Records and texts handed to a callback are valid only during that call.
 * Callbacks of one player never run concurrently, and no callback runs while
 * the kit holds a lock of its own: every player call may be made from inside
 * any callback (see each call for what it then does). Log text produced
 * while the kit holds a lock reaches on_log, in order, right after the lock
 * is released, on the same thread.
 */
#ifndef KS_PLAYER_H
#define KS_PLAYER_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "ks_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KS_PLAYER_STATE {
    IDLE = 0,
    PLAY_FROM_SERVER = 1,
    PLAY_FROM_BUFFER = 2,
    STOPPED = 3,
    OPENING = 4,
    BUFFERING = 5,
    OPENED = 6
} KS_PLAYER_STATE;

typedef enum KS_RESULT_CODE {
    KS_RESULT_RTCP_TIMEOUT = 10000,
    KS_RESULT_END_OF_STREAM = 10001,
    KS_RESULT_MEDIA_FORMAT_CHANGED = 10002,
    KS_RESULT_END_OF_CHUNK = 10004,
    KS_RESULT_END_OF_ARCHIVE = 10005,
    /* any failure to open, set up, start, decode or authenticate */
    KS_RESULT_FAILURE = 10100
} KS_RESULT_CODE;

/* Pixel format of delivered decoded pictures. */
typedef enum KS_PLAYER_PIXEL_FORMAT {
    KS_PLAYER_PIXEL_FORMAT_NATIVE = 0,  /* the decoder's own format */
    KS_PLAYER_PIXEL_FORMAT_YUV420P = 1, /* planar YUV 4:2:0 */
    KS_PLAYER_PIXEL_FORMAT_BGR24 = 2,   /* 24-bit BGR */
    KS_PLAYER_PIXEL_FORMAT_BGRA = 3,    /* 32-bit BGRA */
    KS_PLAYER_PIXEL_FORMAT_RGBA = 4     /* 32-bit RGBA */
} KS_PLAYER_PIXEL_FORMAT;

/* Tag in linesize[3] of a decoded video frame whose data[3] is the
 * decoder's own frame object. */
#define KS_PLAYER_DECODED_FRAME_TAG 0x41564652

#pragma pack(push, 4)

typedef struct ks_player_config_t {
    int rtp_transport;    /* 1 RTP over UDP, 0 interleaved in the RTSP connection */
    int decoder_mode;     /* 0 none, 1 hardware when available, 2 software, 3 software, one thread */
    int pixel_format;     /* KS_PLAYER_PIXEL_FORMAT */
    int cache_size_mb;    /* frame cache in MiB, 0 none */
    int jitter_buffer_ms; /* playout buffer length, 0 none */
    void* client_data;    /* last argument of every callback */
} ks_player_config_t;

typedef struct ks_player_stream_info_t {
    int media_type;  /* 0 audio, 1 video */
    int reserved;
    int duration_ms; /* meaningful in on_new_stream */
    const char* codec_name;
    int clock_rate;
    int bits_per_sample;
    int channels;
    const uint8_t* config;
    int config_len;
    ks_kv_t** metadata; /* NULL-terminated; only in on_new_stream, else NULL */
} ks_player_stream_info_t;

typedef struct ks_player_frame_t {
    const ks_player_stream_info_t* stream;
    uint8_t* data[4];
    int linesize[4];
    int width;  /* 0 for audio */
    int height; /* 0 for audio */
    float aspect_ratio; /* 0 when unknown */
    const struct timeval* timestamp;
    const char* metadata; /* NULL when there is none */
    int metadata_len;
} ks_player_frame_t;

typedef struct ks_player_result_t {
    int code;            /* KS_RESULT_CODE, or the reporting thread's errno */
    const char* message; /* never NULL */
} ks_player_result_t;

typedef struct ks_player_time_range_t {
    struct timeval first; /* oldest frame time held in the frame cache */
    struct timeval last;  /* newest */
} ks_player_time_range_t;

typedef struct ks_player_recording_status_t {
    int status;         /* 0 IDLE, 1 STARTED, 2 ENDING, 3 ENDED, 4 ERROR, 5 SKIPPED */
    int progress;       /* 0 except while ENDING */
    int64_t chunk_time; /* chunk start, seconds since the epoch; 0 for a named file */
    const char* file_name; /* final name once ENDED, and with an ERROR that kept what was written
                              (a full disk); else the temporary name; may be NULL */
    const char* message;   /* NULL when empty */
} ks_player_recording_status_t;

/* Any member may be NULL: that notification is dropped. */
typedef struct ks_player_callbacks_t {
    void (*on_frame)(const ks_player_frame_t* frame, const ks_player_time_range_t* cache_range,
                     unsigned buffer_index, void* client_data);
    void (*on_buffer_range)(const ks_player_time_range_t* range, void* client_data);
    void (*on_state_changed)(int state, const ks_player_result_t* result, void* client_data);
    void (*on_new_stream)(const ks_player_stream_info_t* info, void* client_data);
    void (*on_stream_info)(const ks_player_stream_info_t* info, void* client_data);
    /* Base of the host's frame buffers, or NULL to decode into the kit's own
     * pictures; *buffer_count is the number wanted on entry, granted on exit.
     * The kit writes a picture into them only after on_lock_buffer has
     * returned and before the matching on_unlock_buffer is called, and never
     * once ks_player_destroy has returned, for every stream kind and wherever
     * destroy was called from: the host may free them then. */
    void* (*on_allocate_buffers)(unsigned width, unsigned height, int* buffer_count,
                                 void* client_data, float aspect_ratio);
    /* Index of the buffer to write the next picture into. A lock during
     * which ks_player_destroy is called (from this callback or from another
     * thread) writes nothing into that buffer and gets no on_unlock_buffer;
     * once destroy has returned no on_unlock_buffer comes for any lock. */
    int (*on_lock_buffer)(unsigned buffer_index, void* client_data);
    void (*on_unlock_buffer)(unsigned buffer_index, void* client_data);
    void (*on_recording_status)(const ks_player_recording_status_t* status, void* client_data);
    void (*on_log)(const char* text, void* client_data);
} ks_player_callbacks_t;

#pragma pack(pop)

/* Opaque player context. */
typedef struct ks_player_context_t ks_player_context_t;

/*
 * Player calls. A NULL context makes a call do nothing (false). Control
 * calls of one context never run concurrently (long plays excepted, see
 * ks_player_play); they may be made from inside the context's callbacks. A
 * state change or recording status that a call causes is delivered on the
 * calling thread before the call returns.
 */

/* A new context with a copy of config and no callbacks; NULL when config is
 * NULL or memory is short. */
ks_player_context_t* ks_player_create(const ks_player_config_t* config);

/* Copies the table; a running session keeps the table it started with. */
void ks_player_set_callbacks(ks_player_context_t* ctx, const ks_player_callbacks_t* callbacks);

/* Starts a session on its own thread; true when one was started or one
 * already runs (url is then ignored). speed 0 means 1; a non-NULL p plays
 * without a jitter buffer. After a session has reported STOPPED, an open
 * from a host thread waits (at most 5 s) for that session's clean-up and
 * then starts the new one; an open made from inside a callback of the
 * ended session (the STOPPED callback, for example) returns false and
 * starts nothing: open again once the callback has returned. */
bool ks_player_open(ks_player_context_t* ctx, const char* url, float speed, const char* p);

/* As ks_player_open, recording the stream into an archive under base_dir. */
bool ks_player_store(ks_player_context_t* ctx, const char* url, const char* base_dir);

/* After a pause or a jump into the frame cache, replays the cache on the
 * calling thread before the stream goes on; an http:// stream's play
 * receives the whole stream there, one play at a time (a play or resume
 * while one runs returns at once: one camera connection per player). Other
 * control calls are not held up meanwhile: a pause or destroy from another
 * thread, or a destroy from a callback nested in the play, ends a replay or
 * the stream at once. */
void ks_player_play(ks_player_context_t* ctx);
void ks_player_pause(ks_player_context_t* ctx);

/* Replays from the frame cache on a thread of its own: direction 1 forward,
 * -1 backward. True without a session; false when the thread cannot start. */
bool ks_player_resume(ks_player_context_t* ctx, int direction);

void ks_player_set_step_mode(ks_player_context_t* ctx, unsigned on);
void ks_player_set_playback_speed(ks_player_context_t* ctx, float speed);
void ks_player_set_jitter_buffer_len(ks_player_context_t* ctx, unsigned ms);
void ks_player_move_to_ts(ks_player_context_t* ctx, time_t t);

/* Records the video into file with the given NULL-terminated metadata (a
 * NULL key or value skips the pair; a repeated key keeps the last value).
 * False without a session or when the recording cannot start. */
bool ks_player_start_recording(ks_player_context_t* ctx, const char* file, ks_kv_t** metadata);
bool ks_player_end_recording(ks_player_context_t* ctx);

/* Ends the session and frees the context: the context is freed once every
 * callback and control call of it has returned and its session has ended
 * (at once when there are none). Callable from a host thread and from any
 * callback of any player on any thread (also one nested in a play of the
 * stream or of the cache, and one whose player another thread is busy
 * with); it always returns promptly: it never waits on the network (a
 * TEARDOWN is sent, not waited for), and from inside a callback or a
 * control call it waits only for a picture being written into the host's
 * buffers to be finished. From a host thread outside any player's callback
 * it returns once the session's threads are gone (at most a few seconds).
 * Once it returns no callback of the context starts and the kit never again
 * writes into the buffers from on_allocate_buffers, also when it was called
 * from a callback or its few seconds ran out; callbacks already in progress
 * on other threads finish. A second call while one is under way (from a
 * callback, or racing on another thread) returns at once and changes
 * nothing; after the first has returned the handle must not be used again. */
void ks_player_destroy(ks_player_context_t* ctx);

/* "IDLE" ... "OPENED" for 0-6, "UNKNOWN" otherwise. */
const char* ks_player_state_name(int state);

#ifdef __cplusplus
}
#endif

#endif /* KS_PLAYER_H */
