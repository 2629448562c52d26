/*
 * Renderer interface: draws the video frames that a player hands to the
 * host into a window that the host owns, through SDL2.
 *
 * Host contract:
 * - The host initialises SDL's video subsystem and runs one SDL event loop
 *   on the thread that did so (the SDL thread); it creates the renderer on
 *   that thread.
 * - For an SDL_USEREVENT whose data2 is non-NULL, the loop calls data1 as
 *   int (*)(void*) with data2. The one user event that creation posts has a
 *   NULL data2 and the native window handle in data1: it only announces the
 *   renderer and must not be called.
 * - The host calls ks_renderer_paint on the SDL thread, typically on the
 *   SDL_WINDOWEVENT_EXPOSED event that every good upload posts, and
 *   ks_renderer_process on another thread (the one that receives frames).
 * - Before it unloads the library (dlclose), the host runs, after its last
 *   ks_renderer_destroy, every SDL_USEREVENT then queued, as its loop does:
 *   the destruction of each renderer's SDL objects, and an upload that a
 *   ks_renderer_process gave up waiting for, are such events, and their
 *   data1 is a function of the library. For instance: SDL_PumpEvents(),
 *   then SDL_PeepEvents(events, n, SDL_GETEVENT, SDL_USEREVENT,
 *   SDL_USEREVENT) until it returns 0, calling data1(data2) for each event
 *   whose data2 is not NULL. No other event of the kit's carries a function.
 *
 * Every call requires a non-NULL context.
 */
#ifndef KS_RENDERER_H
#define KS_RENDERER_H

#include "ks_player.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a picture fills the window. The SDL2 renderer always stretches it
 * over the whole window. */
typedef enum KS_IMAGE_FILL_MODE {
    KS_IMAGE_FILL_MODE_STRETCH = 0,
    KS_IMAGE_FILL_MODE_FIT = 1,  /* whole picture, aspect kept */
    KS_IMAGE_FILL_MODE_CROP = 2  /* whole window, aspect kept */
} KS_IMAGE_FILL_MODE;

#pragma pack(push, 4)

/* Colour calibration; neutral: brightness 0, contrast 1, saturation 1.
 * The SDL2 renderer ignores it. */
typedef struct ks_image_calibration_t {
    float brightness;
    float contrast;
    float saturation;
#ifdef __cplusplus
    ks_image_calibration_t() : brightness(0.0f), contrast(1.0f), saturation(1.0f) {}
    bool operator==(const ks_image_calibration_t& other) const;
    bool operator!=(const ks_image_calibration_t& other) const;
#endif
} ks_image_calibration_t;

/* Part of the picture shown; neutral: centre 0.5, 0.5, zoom 1, rotation 0.
 * The SDL2 renderer ignores it. */
typedef struct ks_image_pan_zoom_t {
    float center_x; /* 0 left edge ... 1 right edge */
    float center_y; /* 0 top ... 1 bottom */
    float zoom;     /* 1 the whole picture */
    int rotation;   /* degrees clockwise */
#ifdef __cplusplus
    ks_image_pan_zoom_t() : center_x(0.5f), center_y(0.5f), zoom(1.0f), rotation(0) {}
    bool operator==(const ks_image_pan_zoom_t& other) const;
    bool operator!=(const ks_image_pan_zoom_t& other) const;
#endif
} ks_image_pan_zoom_t;

#pragma pack(pop)

/* Neutral values (C hosts; in C++ the default constructors set them). */
void ks_image_calibration_init(ks_image_calibration_t* calibration);
void ks_image_pan_zoom_init(ks_image_pan_zoom_t* pan_zoom);

/* Non-zero when every float differs by at most 1e-5 (and, for pan/zoom, the
 * rotations are equal). */
int ks_image_calibration_equal(const ks_image_calibration_t* a, const ks_image_calibration_t* b);
int ks_image_pan_zoom_equal(const ks_image_pan_zoom_t* a, const ks_image_pan_zoom_t* b);

#ifdef __cplusplus
inline bool ks_image_calibration_t::operator==(const ks_image_calibration_t& other) const {
    return ks_image_calibration_equal(this, &other) != 0;
}
inline bool ks_image_calibration_t::operator!=(const ks_image_calibration_t& other) const {
    return ks_image_calibration_equal(this, &other) == 0;
}
inline bool ks_image_pan_zoom_t::operator==(const ks_image_pan_zoom_t& other) const {
    return ks_image_pan_zoom_equal(this, &other) != 0;
}
inline bool ks_image_pan_zoom_t::operator!=(const ks_image_pan_zoom_t& other) const {
    return ks_image_pan_zoom_equal(this, &other) == 0;
}
#endif

/* Opaque renderer context. */
typedef struct ks_renderer_context_t ks_renderer_context_t;

/* A renderer drawing into the native window (an X11 Window id cast to a
 * pointer under X11); NULL when SDL cannot set it up (the reason goes to
 * FFmpeg's log). Prints the render drivers to standard output. */
ks_renderer_context_t* ks_renderer_create(void* native_window);

/* The pixel format a player should decode to for this renderer:
 * KS_PLAYER_PIXEL_FORMAT_YUV420P or KS_PLAYER_PIXEL_FORMAT_BGRA. */
KS_PLAYER_PIXEL_FORMAT ks_renderer_get_preferred_pixel_format(ks_renderer_context_t* ctx);

/* Uploads a decoded picture of the preferred pixel format. Waits until the
 * SDL thread has uploaded it (at most 2 seconds), so the caller may reuse
 * the frame on return. A frame that does not fit the texture is logged and
 * not shown. Returns 0. */
int ks_renderer_process(ks_renderer_context_t* ctx, const ks_player_frame_t* frame);

/* Draws the last uploaded picture over the whole window. Returns 0 without
 * drawing before the first picture or while a ks_renderer_process is under
 * way; -1 when drawing fails. calibration and pan_zoom may be NULL. */
int ks_renderer_paint(ks_renderer_context_t* ctx, KS_IMAGE_FILL_MODE mode,
                      const ks_image_calibration_t* calibration,
                      const ks_image_pan_zoom_t* pan_zoom);

/* Frees the context; the SDL objects are destroyed on the SDL thread at its
 * next event dispatch (a user event: see the host contract above before
 * unloading the library). */
void ks_renderer_destroy(ks_renderer_context_t* ctx);

#ifdef __cplusplus
}
#endif

#endif /* KS_RENDERER_H */
