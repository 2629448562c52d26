/*
 * Passes each call on to a drawing back end that exists only after a successful init; until then
 * calls fail with -1, do nothing or, for the pixel format, answer BGRA.
 */
#include "impl/renderer/Renderer.h"

#include <new>

#include "impl/renderer/Renderer_Impl.h"
#include "impl/renderer/sdl2/SDL2_Renderer_Impl.h"

namespace kestrova {
namespace media {

Renderer::~Renderer() { delete impl_; }

int Renderer::init(void* nativeWindow) {
    // Refused once a back end is set; after a failed init the pointer is still null, so another
    // try is possible.
    if (impl_ != nullptr) return -1;
    Renderer_Impl* impl = new (std::nothrow) SDL2_Renderer_Impl();
    if (impl == nullptr) return -1;
    if (impl->init(nativeWindow) != 0) {
        delete impl;
        return -1;
    }
    impl_ = impl;
    return 0;
}

int Renderer::process(const ks_player_frame_t* frame) {
    if (impl_ == nullptr) return -1;
    return impl_->process(frame);
}

int Renderer::paint(KS_IMAGE_FILL_MODE mode, const ks_image_calibration_t* calibration,
                    const ks_image_pan_zoom_t* panZoom) {
    if (impl_ == nullptr) return -1;
    // The copies live on this stack frame, so the pointers given to the back end are valid only
    // until paint returns.
    ks_image_calibration_t calibrationCopy;
    ks_image_pan_zoom_t panZoomCopy;
    if (calibration != nullptr) calibrationCopy = *calibration;
    if (panZoom != nullptr) panZoomCopy = *panZoom;
    return impl_->paint(mode, calibration != nullptr ? &calibrationCopy : nullptr,
                        panZoom != nullptr ? &panZoomCopy : nullptr);
}

KS_PLAYER_PIXEL_FORMAT Renderer::getPreferredPixelFormat() {
    if (impl_ == nullptr) return KS_PLAYER_PIXEL_FORMAT_BGRA;
    return impl_->getPreferredPixelFormat();
}

void Renderer::requestPaint() {
    if (impl_ != nullptr) impl_->requestPaint();
}

void Renderer::paintRefused() {
    if (impl_ != nullptr) impl_->paintRefused();
}

}  // namespace media
}  // namespace kestrova
