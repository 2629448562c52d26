#pragma once
// What a drawing back end does for a Renderer. Which threads call each
// operation is the Renderer's contract (ks_renderer.h).

#include "ks_renderer.h"

namespace kestrova {
namespace media {

class Renderer_Impl {
public:
    virtual ~Renderer_Impl();
    // 0 when the back end can draw into the window, -1 otherwise.
    virtual int init(void* nativeWindow) = 0;
    // Hands one frame to the back end; the frame is not read after the call.
    virtual int process(const ks_player_frame_t* frame) = 0;
    virtual int paint(KS_IMAGE_FILL_MODE mode, const ks_image_calibration_t* calibration,
                      const ks_image_pan_zoom_t* panZoom) = 0;
    virtual KS_PLAYER_PIXEL_FORMAT getPreferredPixelFormat() = 0;
    // Asks the host to paint again (any thread): for a paint that was
    // refused while a process was under way.
    virtual void requestPaint() = 0;
    // A paint was refused while a process was under way (any thread): the
    // back end draws the next picture it takes in, where it can.
    virtual void paintRefused() = 0;

protected:
    Renderer_Impl() = default;
    Renderer_Impl(const Renderer_Impl&) = delete;
    Renderer_Impl& operator=(const Renderer_Impl&) = delete;
};

}  // namespace media
}  // namespace kestrova
