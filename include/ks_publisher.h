/*
 * Publisher interface: captures a local camera and microphone, encodes the
 * video as H.264 and pushes video and raw audio blocks to a receiving server
 * over an XRECORD connection. Errors, audio samples and preview pictures
 * reach the host through callbacks.
 *
 * ks_publisher_run blocks its thread for the whole push and calls the
 * callbacks there; ks_publisher_stop and ks_publisher_set_callbacks may be
 * called from other threads.
 */
#ifndef KS_PUBLISHER_H
#define KS_PUBLISHER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ks_publisher_context_t ks_publisher_context_t;

#pragma pack(push, 4)

/* Every entry is optional; client_data is the pointer given with the table. */
typedef struct ks_publisher_callbacks_t {
    /* a failure to set up the push, to read the capture or to push a block */
    void (*on_error)(int code, const char* text, void* client_data);
    /* the first samples (16-bit, at most 32) of an audio packet, at most every 100 ms */
    void (*on_audio_samples)(const int16_t* samples, int count, void* client_data);
    /* a new preview picture stands in the preview buffer */
    void (*on_preview_ready)(void* client_data);
    /* once per run: the host's buffer for a 24-bit BGR preview picture of
     * width x height (3 * width bytes per line), or NULL for no preview */
    uint8_t* (*on_preview_buffer)(unsigned width, unsigned height, void* client_data);
    void (*reserved1)(void);
    void (*reserved2)(void);
} ks_publisher_callbacks_t;

#pragma pack(pop)

/* A new publisher; NULL when this machine has no capture input. */
ks_publisher_context_t* ks_publisher_new(void);

/* Copies the table and the client data; NULL clears the table and keeps the
 * client data. */
void ks_publisher_set_callbacks(ks_publisher_context_t* context, const ks_publisher_callbacks_t* callbacks,
                                void* client_data);

/*
 * Captures and pushes until ks_publisher_stop, a capture failure or a push
 * failure. video_params: "WxH/format/rate" (format "I420", "YUY2" or another
 * name for planar YUV 4:2:0), e.g. "640x480/I420/25". receiver_url: the
 * receiver's address with its port. bitrate: bits per second of the video.
 * Returns 0 after a push that ran, -1 when it could not be set up.
 */
int ks_publisher_run(ks_publisher_context_t* context, const char* audio_device, const char* video_device,
                     const char* video_params, const char* receiver_url, int bitrate);

/* Asks a running ks_publisher_run to end; each run clears the request first. */
void ks_publisher_stop(ks_publisher_context_t* context);

/* Frees the publisher; no run may be in progress. */
void ks_publisher_destroy(ks_publisher_context_t* context);

/* The context's three NULL-terminated text lists; nothing fills them yet. */
int ks_publisher_clear_first_list(ks_publisher_context_t* context);
int ks_publisher_clear_second_list(ks_publisher_context_t* context);
char** ks_publisher_get_third_list(ks_publisher_context_t* context);

#ifdef __cplusplus
}
#endif

#endif /* KS_PUBLISHER_H */
