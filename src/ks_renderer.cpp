// The renderer C interface: a context holds one Renderer and a plain mutex
// that serialises process and paint. process is called from the thread that
// receives frames and waits for the mutex; paint, on the host's SDL thread,
// never waits for it (the SDL thread is what process waits for).
//
// A paint refused because a process holds the mutex is owed to the host:
// the upload's exposed event can reach the host's loop before the process
// has let the mutex go, and that picture would then stay unshown until the
// next frame (for good, on a paused stream). The process that held the
// mutex asks for one more paint once it has released it. A host that feeds
// frames back to back would have every such paint refused by the next
// process: the back end is told of each refusal and draws the next picture
// it uploads, on the SDL thread, so the window keeps up with the frames.

#include "ks_renderer.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <new>

#include "impl/renderer/Renderer.h"

using kestrova::media::Renderer;

struct ks_renderer_context_t {
    Renderer* renderer;
    pthread_mutex_t* mutex;
    std::atomic<bool> paintRefused;  // a paint found the mutex held
};

namespace {

// A NULL context is a programming error of the host: abort in every build type.
void checkContext(const ks_renderer_context_t* ctx, const char* function) {
    if (ctx != nullptr) return;
    fprintf(stderr, "%s: %s: Assertion `ctx != NULL' failed.\n", __FILE__, function);
    abort();
}

bool near(float a, float b) { return std::fabs(a - b) <= 1e-5f; }

}  // namespace

extern "C" {

void ks_image_calibration_init(ks_image_calibration_t* calibration) {
    if (calibration != nullptr) *calibration = ks_image_calibration_t();
}

void ks_image_pan_zoom_init(ks_image_pan_zoom_t* pan_zoom) {
    if (pan_zoom != nullptr) *pan_zoom = ks_image_pan_zoom_t();
}

int ks_image_calibration_equal(const ks_image_calibration_t* a, const ks_image_calibration_t* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return near(a->brightness, b->brightness) && near(a->contrast, b->contrast) &&
           near(a->saturation, b->saturation);
}

int ks_image_pan_zoom_equal(const ks_image_pan_zoom_t* a, const ks_image_pan_zoom_t* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return near(a->center_x, b->center_x) && near(a->center_y, b->center_y) && near(a->zoom, b->zoom) &&
           a->rotation == b->rotation;
}

ks_renderer_context_t* ks_renderer_create(void* native_window) {
    Renderer* renderer = new (std::nothrow) Renderer();
    if (renderer == nullptr) return nullptr;
    if (renderer->init(native_window) != 0) {
        delete renderer;
        return nullptr;
    }
    auto* ctx = new (std::nothrow) ks_renderer_context_t{};  // zero-filled
    auto* mutex = new (std::nothrow) pthread_mutex_t;
    if (ctx == nullptr || mutex == nullptr || pthread_mutex_init(mutex, nullptr) != 0) {
        delete mutex;
        delete ctx;
        delete renderer;
        return nullptr;
    }
    ctx->renderer = renderer;
    ctx->mutex = mutex;
    return ctx;
}

KS_PLAYER_PIXEL_FORMAT ks_renderer_get_preferred_pixel_format(ks_renderer_context_t* ctx) {
    checkContext(ctx, __func__);
    return ctx->renderer->getPreferredPixelFormat();
}

int ks_renderer_process(ks_renderer_context_t* ctx, const ks_player_frame_t* frame) {
    checkContext(ctx, __func__);
    const bool locked = pthread_mutex_lock(ctx->mutex) == 0;
    int result = ctx->renderer->process(frame);
    if (locked) pthread_mutex_unlock(ctx->mutex);
    if (ctx->paintRefused.exchange(false)) ctx->renderer->requestPaint();
    return result;
}

int ks_renderer_paint(ks_renderer_context_t* ctx, KS_IMAGE_FILL_MODE mode,
                      const ks_image_calibration_t* calibration, const ks_image_pan_zoom_t* pan_zoom) {
    checkContext(ctx, __func__);
    // Busy means a process is waiting for this (the SDL) thread, or ending.
    if (pthread_mutex_trylock(ctx->mutex) != 0) {
        ctx->paintRefused = true;
        // The holder may have let go before the flag was set; then it did
        // not see the flag, and the mutex is free now.
        if (pthread_mutex_trylock(ctx->mutex) != 0) {
            ctx->renderer->paintRefused();
            return 0;
        }
    }
    ctx->paintRefused = false;
    int result = ctx->renderer->paint(mode, calibration, pan_zoom);
    pthread_mutex_unlock(ctx->mutex);
    return result;
}

void ks_renderer_destroy(ks_renderer_context_t* ctx) {
    checkContext(ctx, __func__);
    delete ctx->renderer;
    pthread_mutex_destroy(ctx->mutex);
    delete ctx->mutex;
    delete ctx;
}

}  // extern "C"
