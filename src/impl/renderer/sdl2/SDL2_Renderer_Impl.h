#pragma once
// Draws frames into a host window through SDL2.
//
// Threads: init, paint and the destructor run on the host's SDL thread (the
// one that initialised SDL video and runs the event loop); process runs on
// the thread that receives frames, and calls of process are serialised by
// the caller. Uploads and the destruction of the SDL objects run on the SDL
// thread as SDL user events: process posts its upload and waits for it, at
// most kUploadWaitMs; called on the SDL thread it uploads at once.

#include <SDL.h>

#include <memory>
#include <string>

#include "impl/renderer/Renderer_Impl.h"

namespace kestrova {
namespace media {

class SDL2_Renderer_Impl : public Renderer_Impl {
public:
    // How long process waits for the SDL thread before it gives the frame up.
    static constexpr Uint32 kUploadWaitMs = 2000;

    // uploadWaitMs: the bound on process's wait.
    explicit SDL2_Renderer_Impl(Uint32 uploadWaitMs = kUploadWaitMs);
    ~SDL2_Renderer_Impl() override;

    int init(void* nativeWindow) override;
    int process(const ks_player_frame_t* frame) override;
    int paint(KS_IMAGE_FILL_MODE mode, const ks_image_calibration_t* calibration,
              const ks_image_pan_zoom_t* panZoom) override;
    KS_PLAYER_PIXEL_FORMAT getPreferredPixelFormat() override;
    // Posts an exposed event for the window.
    void requestPaint() override;
    // The next upload draws its picture.
    void paintRefused() override;

    // Whether the upload path can read the frame into a texture of the given
    // SDL pixel format; *reason says why not.
    static bool frameFitsTexture(const ks_player_frame_t& frame, Uint32 textureFormat,
                                 std::string* reason);

private:
    // The SDL objects and the hand-over of one frame. Upload and destroy
    // events each carry a counted reference, so an event that the host runs
    // after process gave up, or after this object is gone, finds it alive.
    struct Shared;

    // Bodies of the posted events; the second datum is a heap copy of a
    // counted reference, released by the body.
    static int runUpload(void* reference);
    static int runDestroy(void* reference);
    // Posts a user event calling function; false when SDL refuses it.
    static bool post(int (*function)(void*), const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    const Uint32 uploadWaitMs_;
};

}  // namespace media
}  // namespace kestrova
