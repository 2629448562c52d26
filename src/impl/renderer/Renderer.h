#pragma once
// The renderer behind a ks_renderer_context_t: owns the drawing back end
// (SDL2) once init has succeeded. init and paint run on the host's SDL
// thread, process on the thread that receives frames; the C interface
// serialises process and paint.

#include "ks_renderer.h"

namespace kestrova {
namespace media {

class Renderer_Impl;

class Renderer {
public:
    Renderer() = default;
    virtual ~Renderer();

    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Sets up the back end on the window; 0 or -1. Called once.
    int init(void* nativeWindow);
    // -1 before a successful init.
    int process(const ks_player_frame_t* frame);
    // Hands the back end copies of the records given (NULL stays NULL).
    int paint(KS_IMAGE_FILL_MODE mode, const ks_image_calibration_t* calibration,
              const ks_image_pan_zoom_t* panZoom);
    KS_PLAYER_PIXEL_FORMAT getPreferredPixelFormat();
    // The host is asked to paint again; nothing before a successful init.
    void requestPaint();
    // A paint was refused while a process held the renderer; nothing before
    // a successful init.
    void paintRefused();

private:
    Renderer_Impl* impl_ = nullptr;
};

}  // namespace media
}  // namespace kestrova
