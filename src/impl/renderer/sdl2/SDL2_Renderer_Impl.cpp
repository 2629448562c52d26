/*
 * Uploads decoded frames into one SDL texture and presents it in a host window, keeping SDL work
 * on the thread that runs the host's event loop. process leaves a frame pointer in Shared under
 * its mutex, posts a user event that carries a function and a counted reference, and waits on the
 * condition. When the event runs, upload copies the pixels, wakes process and posts an exposed
 * event asking for a paint. init has to succeed first, because it creates the window and renderer
 * and picks the texture format. The destructor hands the SDL objects to a last event and does not
 * wait for it.
 */
#include "impl/renderer/sdl2/SDL2_Renderer_Impl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <new>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace kestrova {
namespace media {

namespace {

const char* const kSource = "impl/renderer/sdl2/SDL2_Renderer_Impl";

// Callers pass their own __LINE__, so the message points at the failing call and not at this
// helper.
void logFailure(int level, int line, const char* call, const char* error) {
    av_log(nullptr, level, "%s:%d %s failed with error: %s\n", kSource, line, call, error);
}

// Selects the update call: Packed has one plane and goes through SDL_UpdateTexture, Yuv goes
// through SDL_UpdateYUVTexture, and Other is refused before any upload.
enum class FormatGroup { Packed, Yuv, Other };

FormatGroup groupOf(Uint32 format) {
    switch (format) {
        case SDL_PIXELFORMAT_RGB332:
        case SDL_PIXELFORMAT_RGB444:
        case SDL_PIXELFORMAT_RGB555:
        case SDL_PIXELFORMAT_RGB565:
        case SDL_PIXELFORMAT_BGR555:
        case SDL_PIXELFORMAT_BGR565:
        case SDL_PIXELFORMAT_RGB888:
        case SDL_PIXELFORMAT_RGBX8888:
        case SDL_PIXELFORMAT_ARGB8888:
        case SDL_PIXELFORMAT_RGBA8888:
        case SDL_PIXELFORMAT_BGR888:
        case SDL_PIXELFORMAT_BGRX8888:
        case SDL_PIXELFORMAT_ABGR8888:
        case SDL_PIXELFORMAT_BGRA8888:
        case SDL_PIXELFORMAT_RGB24:
        case SDL_PIXELFORMAT_BGR24:
            return FormatGroup::Packed;
        case SDL_PIXELFORMAT_YUY2:
        case SDL_PIXELFORMAT_IYUV:
        case SDL_PIXELFORMAT_UYVY:
            return FormatGroup::Yuv;
        default:
            return FormatGroup::Other;
    }
}

// Whether a decoder picture of this format has the layout of the texture
// format (byte order of a little-endian machine).
bool pictureMatches(int pictureFormat, Uint32 textureFormat) {
    switch (textureFormat) {
        // SDL names the channels from the high byte of a 32-bit value down, so ARGB8888 lies in
        // little-endian memory as B, G, R, A, which FFmpeg calls BGRA. BGR0 has the same layout
        // with an unused fourth byte.
        case SDL_PIXELFORMAT_ARGB8888:
            return pictureFormat == AV_PIX_FMT_BGRA || pictureFormat == AV_PIX_FMT_BGR0;
        case SDL_PIXELFORMAT_ABGR8888:
            return pictureFormat == AV_PIX_FMT_RGBA || pictureFormat == AV_PIX_FMT_RGB0;
        // YUVJ420P differs from YUV420P in its value range, not in its planes, so both can be
        // uploaded.
        case SDL_PIXELFORMAT_IYUV:
            return pictureFormat == AV_PIX_FMT_YUV420P || pictureFormat == AV_PIX_FMT_YUVJ420P;
        default:
            return true;  // no check for formats this renderer never picks
    }
}

std::string describeLineSizes(const ks_player_frame_t& frame) {
    // Five ints of at most 11 characters each and the fixed text stay well below 128.
    char text[128];
    snprintf(text, sizeof text, "%dx%d, line sizes %d, %d, %d", frame.width, frame.height,
             frame.linesize[0], frame.linesize[1], frame.linesize[2]);
    return text;
}

// Appends printf-style text to a fixed buffer, cutting it at the end.
void append(char* text, size_t size, const char* format, const char* item) {
    // The text must already be terminated, which is why callers start from an empty string.
    size_t used = strlen(text);
    // Stops when only the terminator's place is left; otherwise snprintf gets the remaining size
    // and terminates the cut text itself.
    if (used + 1 >= size) return;
    snprintf(text + used, size - used, format, item);
}

// The flags are independent bits, so one driver can print several of these lines.
void printDriver(int index, const SDL_RendererInfo& info) {
    printf("Driver[%d] name: %s\n", index, info.name != nullptr ? info.name : "(null)");
    if (info.flags & SDL_RENDERER_SOFTWARE) puts(" the renderer is a software fallback");
    if (info.flags & SDL_RENDERER_ACCELERATED) puts(" the renderer uses hardware acceleration");
    if (info.flags & SDL_RENDERER_PRESENTVSYNC) puts(" present is synchronized with the refresh rate");
    if (info.flags & SDL_RENDERER_TARGETTEXTURE) puts(" the renderer supports rendering to texture");
    char formats[512] = "";
    // Bounded by the array as well as by the reported count, so a larger count cannot read past
    // the end.
    for (Uint32 i = 0; i < info.num_texture_formats && i < SDL_arraysize(info.texture_formats); ++i) {
        append(formats, sizeof formats, "'%s' ", SDL_GetPixelFormatName(info.texture_formats[i]));
    }
    printf(" num_tex_fmts=%d (%s), max_width=%d, max_height=%d\n",
           static_cast<int>(info.num_texture_formats), formats, info.max_texture_width,
           info.max_texture_height);
}

// The driver index a window title asks for: "__N" picks driver N, anything
// else (and "__-1") lets SDL choose. True when the title names a number.
bool parseDriverNumber(const char* marker, int* number) {
    if (marker == nullptr) return false;
    // Skips the two underscores. "Player__2" gives 2, and so does "Player__2 test", because strtol
    // stops at the first character that is no digit.
    const char* digits = marker + 2;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long value = strtol(digits, &end, 10);
    // end equals digits when no number follows, as in "Player__". The int bounds matter where long
    // is wider than int.
    if (end == digits || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    *number = static_cast<int>(value);
    return true;
}

}  // namespace

// State used by the renderer object and by its posted events, kept alive by whichever lets go
// last. The mutex guards the frame hand-over and the texture; the two atomics are used without it.
// init fills in the window, renderer and format without locking, so it has to return before
// another thread calls process.
struct SDL2_Renderer_Impl::Shared {
    SDL_mutex* mutex = nullptr;
    SDL_cond* cond = nullptr;
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    // Kept as a number so that post and postExposed can address the window from other threads
    // without touching the SDL_Window.
    Uint32 windowId = 0;
    // The size the texture was created with; uploadLocked compares it with each frame to decide
    // whether a new texture is needed.
    int textureWidth = 0;
    int textureHeight = 0;
    // Holds this default until init has seen what the renderer supports, and does not change after
    // init.
    Uint32 textureFormat = SDL_PIXELFORMAT_ARGB8888;
    bool uploaded = false;  // the last upload succeeded
    bool done = true;       // the last upload ran, successfully or not
    const ks_player_frame_t* frame = nullptr;  // set only while a process waits for it
    // A paint was refused since the last draw: the next upload draws, so a
    // host that feeds frames back to back still sees the newest one.
    std::atomic<bool> paintOwed{false};
    // The thread that runs the host's event loop: the creating thread (SDL
    // wants its video calls there) until an event of ours has run.
    std::atomic<SDL_threadID> sdlThread{0};

    // Runs with the last reference, which may be that of a late event. The window, renderer and
    // texture are not released here, since they belong to the SDL thread and go through
    // destroyObjects. Either pointer can be null when its creation failed.
    ~Shared() {
        if (cond != nullptr) SDL_DestroyCond(cond);
        if (mutex != nullptr) SDL_DestroyMutex(mutex);
    }

    // Decides whether process may wait for an event or has to upload itself.
    bool onSdlThread() const { return SDL_ThreadID() == sdlThread.load(); }

    // Runs the upload of the waiting frame, if any; called on the SDL thread.
    int upload();
    // Needs the mutex held; gives 0 when the texture holds the new picture and -1 otherwise.
    int uploadLocked(const ks_player_frame_t& frame);
    // Copies the texture onto the window and presents it; with the mutex held.
    int drawLocked();
    void destroyObjects();
    void postExposed();
};

// The event carries the function in data1 and a heap copy of the shared pointer in data2, to be
// called as data1(data2) by the host's loop. A raw pointer to Shared would not keep it alive until
// then.
bool SDL2_Renderer_Impl::post(int (*function)(void*), const std::shared_ptr<Shared>& shared) {
    auto* reference = new (std::nothrow) std::shared_ptr<Shared>(shared);
    if (reference == nullptr) return false;
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_USEREVENT;
    event.user.timestamp = SDL_GetTicks();
    event.user.windowID = shared->windowId;
    event.user.data1 = reinterpret_cast<void*>(function);
    event.user.data2 = reference;
    // SDL_PushEvent returns 1 when the event is queued, 0 when a filter drops it and a negative
    // value on error. Only with 1 does the event own the reference.
    int pushed = SDL_PushEvent(&event);
    if (pushed == 1) return true;
    // No event will run to release this copy, so it is released here.
    delete reference;
    logFailure(AV_LOG_ERROR, __LINE__, "SDL_PushEvent()",
               pushed == 0 ? "the event was filtered out" : SDL_GetError());
    return false;
}

// held deletes the heap copy on return and keeps Shared alive during the upload, even when the
// renderer object is already gone.
int SDL2_Renderer_Impl::runUpload(void* reference) {
    std::unique_ptr<std::shared_ptr<Shared>> held(static_cast<std::shared_ptr<Shared>*>(reference));
    Shared& shared = **held;
    // The thread that runs our events is the one that counts, so it replaces the one noted by the
    // constructor or init.
    shared.sdlThread.store(SDL_ThreadID());
    return shared.upload();
}

// May hold the last reference. Shared, and with it the mutex, is then destroyed as held goes out
// of scope, after destroyObjects has unlocked.
int SDL2_Renderer_Impl::runDestroy(void* reference) {
    std::unique_ptr<std::shared_ptr<Shared>> held(static_cast<std::shared_ptr<Shared>*>(reference));
    Shared& shared = **held;
    shared.sdlThread.store(SDL_ThreadID());
    shared.destroyObjects();
    return 0;
}

// Serves the one waiting frame and lets process go. Returns 0 also when no frame was waiting.
int SDL2_Renderer_Impl::Shared::upload() {
    // On failure nobody wakes process, which then runs into its own time limit.
    if (SDL_LockMutex(mutex) != 0) {
        logFailure(AV_LOG_ERROR, __LINE__, "SDL_LockMutex()", SDL_GetError());
        return -1;
    }
    const ks_player_frame_t* waiting = frame;
    if (waiting == nullptr) {
        // The process that posted this event gave up, or an earlier event
        // already served its frame.
        SDL_UnlockMutex(mutex);
        return 0;
    }
    // Emptied first, so that a second event finds nothing to do. The mutex stays held while the
    // pixels are read: process must take it again to leave its wait, so it cannot return and let
    // the caller reuse the frame too early.
    frame = nullptr;
    int result = uploadLocked(*waiting);
    if (result == 0) uploaded = true;
    // Set after a failure too, or process would sit out its whole limit for a frame that cannot be
    // shown.
    done = true;
    SDL_CondBroadcast(cond);
    SDL_UnlockMutex(mutex);
    // A failed upload brings no new picture, so nothing is drawn or announced, and an owed paint
    // stays owed for the next upload.
    if (result != 0) return result;
    // Drawn here, on the SDL thread, after the process was let go; the
    // paint it owes would find the next process holding the renderer.
    if (paintOwed.exchange(false)) {
        // The exchange has already cleared the mark, so a paint refused from here on counts for
        // the next upload. drawLocked needs the mutex, which was given up above.
        SDL_LockMutex(mutex);
        if (texture != nullptr && renderer != nullptr) drawLocked();
        SDL_UnlockMutex(mutex);
    }
    // When no paint was owed, the new picture is so far only in the texture; this event asks the
    // host to paint it.
    postExposed();
    return result;
}

// The caller must hold the mutex and have checked that renderer and texture are not null.
int SDL2_Renderer_Impl::Shared::drawLocked() {
    // Only a warning, because the copy that follows covers the whole target anyway.
    if (SDL_RenderClear(renderer) != 0) logFailure(AV_LOG_WARNING, __LINE__, "SDL_RenderClear()", SDL_GetError());
    // The null rectangles stretch the whole texture over the whole window, without keeping the
    // aspect ratio. On failure the present is skipped and -1 returned.
    if (SDL_RenderCopy(renderer, texture, nullptr, nullptr) != 0) {
        logFailure(AV_LOG_ERROR, __LINE__, "SDL_RenderCopy()", SDL_GetError());
        return -1;
    }
    // With the vsync flag that init asks for by default, this can block until the next refresh,
    // and the mutex is held meanwhile.
    SDL_RenderPresent(renderer);
    return 0;
}

// Checks the frame, replaces the texture when the size has changed, then copies the pixels. Must
// run on the SDL thread with the mutex held.
int SDL2_Renderer_Impl::Shared::uploadLocked(const ks_player_frame_t& picture) {
    const FormatGroup group = groupOf(textureFormat);
    if (group == FormatGroup::Other) {
        fputs("Unsupported pixel format\n", stderr);
        return -1;
    }
    const char* call = group == FormatGroup::Packed ? "SDL_UpdateTexture()" : "SDL_UpdateYUVTexture()";
    // Null until init has created it and again after destroyObjects.
    if (renderer == nullptr) {
        logFailure(AV_LOG_ERROR, __LINE__, call, "the renderer is destroyed");
        return -1;
    }
    // Checked before the texture is touched, so that a frame that does not
    // fit leaves the last picture in place.
    std::string reason;
    if (!frameFitsTexture(picture, textureFormat, &reason)) {
        logFailure(AV_LOG_ERROR, __LINE__, call, reason.c_str());
        return -1;
    }
    // The format is not compared because it is fixed after init. Going from 1280x720 to 1920x1080
    // rebuilds the texture once, and further 1920x1080 frames reuse it.
    if (texture == nullptr || picture.width != textureWidth || picture.height != textureHeight) {
        if (texture != nullptr) SDL_DestroyTexture(texture);
        // Cleared before the creation, so a failure leaves no size for a texture that does not
        // exist; the null texture makes the next frame try again.
        textureWidth = 0;
        textureHeight = 0;
        texture = SDL_CreateTexture(renderer, textureFormat, SDL_TEXTUREACCESS_STREAMING, picture.width,
                                    picture.height);
        if (texture == nullptr) {
            logFailure(AV_LOG_ERROR, __LINE__, "SDL_CreateTexture()", SDL_GetError());
            return -1;
        }
        textureWidth = picture.width;
        textureHeight = picture.height;
        printf("linesizes: [0]=%d, [1]=%d, [2]=%d, [3]=%d\n", picture.linesize[0], picture.linesize[1],
               picture.linesize[2], picture.linesize[3]);
    }
    int rc;
    if (group == FormatGroup::Packed) {
        // The line size is passed as the row stride, so rows with padding at their end upload
        // correctly.
        rc = SDL_UpdateTexture(texture, nullptr, picture.data[0], picture.linesize[0]);
    } else {
        rc = SDL_UpdateYUVTexture(texture, nullptr, picture.data[0], picture.linesize[0], picture.data[1],
                                  picture.linesize[1], picture.data[2], picture.linesize[2]);
    }
    // The texture is kept, so the next frame of this size can be uploaded without creating it
    // again.
    if (rc != 0) {
        logFailure(AV_LOG_ERROR, __LINE__, call, SDL_GetError());
        return -1;
    }
    return 0;
}

// Has to run on the SDL thread. The pointers end up null, so a later paint or upload finds nothing
// to use and a second call does nothing.
void SDL2_Renderer_Impl::Shared::destroyObjects() {
    SDL_LockMutex(mutex);
    // The order is fixed: SDL_DestroyRenderer also frees the renderer's textures, so the texture
    // handle would be dead afterwards, and the renderer draws into the window.
    if (texture != nullptr) SDL_DestroyTexture(texture);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
    texture = nullptr;
    renderer = nullptr;
    window = nullptr;
    SDL_UnlockMutex(mutex);
}

// Builds by hand the event SDL sends when a window needs redrawing, so the host can treat both
// alike. SDL_PushEvent may be called from any thread, and so may this.
void SDL2_Renderer_Impl::Shared::postExposed() {
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_WINDOWEVENT;
    event.window.timestamp = SDL_GetTicks();
    event.window.windowID = windowId;
    event.window.event = SDL_WINDOWEVENT_EXPOSED;
    int pushed = SDL_PushEvent(&event);
    // Only logged: the picture stays in the texture, and the next paint shows it.
    if (pushed != 1) {
        logFailure(AV_LOG_WARNING, __LINE__, "SDL_PushEvent()",
                   pushed == 0 ? "the event was filtered out" : SDL_GetError());
    }
}

// Looks at the frame alone and at no SDL object, so it needs neither the mutex nor the SDL thread.
// reason must not be null and is written only when the result is false.
bool SDL2_Renderer_Impl::frameFitsTexture(const ks_player_frame_t& frame, Uint32 textureFormat,
                                          std::string* reason) {
    if (frame.width <= 0 || frame.height <= 0) {
        *reason = "the frame holds no picture (" + describeLineSizes(frame) + ")";
        return false;
    }
    switch (groupOf(textureFormat)) {
        case FormatGroup::Packed: {
            // An ARGB8888 row of 1920 pixels takes 4 * 1920 = 7680 bytes. A longer line size is
            // padding and passes; a shorter one would make SDL read into the next row or past the
            // buffer.
            const long rowBytes = static_cast<long>(SDL_BYTESPERPIXEL(textureFormat)) * frame.width;
            if (frame.data[0] == nullptr || frame.linesize[0] < rowBytes) {
                *reason = "the frame is not packed " + std::string(SDL_GetPixelFormatName(textureFormat)) +
                          " (" + describeLineSizes(frame) + ")";
                return false;
            }
            break;
        }
        case FormatGroup::Yuv: {
            if (frame.linesize[0] == 0 || frame.linesize[1] == 0 || frame.linesize[2] == 0) {
                *reason = "zero line size (" + describeLineSizes(frame) + ")";
                return false;
            }
            if (textureFormat == SDL_PIXELFORMAT_IYUV) {
                // Chroma has half the width, rounded up: 960 for 1920, but 961 for 1921.
                const int chroma = (frame.width + 1) / 2;
                if (frame.data[0] == nullptr || frame.data[1] == nullptr || frame.data[2] == nullptr ||
                    frame.linesize[0] < frame.width || frame.linesize[1] < chroma ||
                    frame.linesize[2] < chroma) {
                    *reason = "the frame is not planar YUV 4:2:0 (" + describeLineSizes(frame) + ")";
                    return false;
                }
            }
            break;
        }
        case FormatGroup::Other:
            *reason = "unsupported texture format";
            return false;
    }
    // Only this tag marks data[3] as a pointer to an AVFrame; without it the cast below would read
    // unrelated memory.
    if (frame.linesize[3] == KS_PLAYER_DECODED_FRAME_TAG && frame.data[3] != nullptr) {
        // The decoder's picture: always of the frame's size; when the planes
        // are its own (no conversion), its format is theirs.
        const AVFrame* picture = reinterpret_cast<const AVFrame*>(frame.data[3]);
        if (picture->width != frame.width || picture->height != frame.height) {
            *reason = "the decoder's picture is not of the frame's size";
            return false;
        }
        if (picture->data[0] == frame.data[0] && !pictureMatches(picture->format, textureFormat)) {
            // The name is null for a format FFmpeg does not know, and building a std::string from
            // null is undefined.
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format));
            *reason = std::string("the picture is ") + (name != nullptr ? name : "of an unknown format") +
                      ", the texture " + SDL_GetPixelFormatName(textureFormat);
            return false;
        }
    }
    return true;
}

// A constructor has no result to report with, so a failed creation stays null here and init turns
// it into -1.
SDL2_Renderer_Impl::SDL2_Renderer_Impl(Uint32 uploadWaitMs)
    : shared_(std::make_shared<Shared>()), uploadWaitMs_(uploadWaitMs) {
    shared_->mutex = SDL_CreateMutex();
    shared_->cond = SDL_CreateCond();
    shared_->sdlThread.store(SDL_ThreadID());
}

// Does not wait: the posted event has its own reference to Shared and can run after this object is
// gone.
SDL2_Renderer_Impl::~SDL2_Renderer_Impl() {
    SDL_LockMutex(shared_->mutex);
    const bool holdsObjects =
        shared_->window != nullptr || shared_->renderer != nullptr || shared_->texture != nullptr;
    SDL_UnlockMutex(shared_->mutex);
    // Nothing was created, for instance when init was not called or failed at the window, so no
    // event is needed.
    if (!holdsObjects) return;
    if (post(&SDL2_Renderer_Impl::runDestroy, shared_)) return;
    // Without an event queue SDL is shutting down and has taken its
    // objects with it; the SDL thread itself may still destroy them.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0 && shared_->onSdlThread()) {
        // This is already the right thread, so the objects can go at once.
        shared_->destroyObjects();
    } else {
        av_log(nullptr, AV_LOG_WARNING, "%s:%d the SDL objects are left to SDL: no event could be posted\n",
               kSource, __LINE__);
    }
}

// Creates window, renderer and format in that order and gives -1 at the first step that fails.
// What exists by then stays in Shared, and the destructor disposes of it.
int SDL2_Renderer_Impl::init(void* nativeWindow) {
    Shared& s = *shared_;
    if (s.mutex == nullptr || s.cond == nullptr) {
        logFailure(AV_LOG_ERROR, __LINE__, s.mutex == nullptr ? "SDL_CreateMutex()" : "SDL_CreateCond()",
                   SDL_GetError());
        return -1;
    }
    s.sdlThread.store(SDL_ThreadID());

    char handle[32];
    snprintf(handle, sizeof handle, "%p", nativeWindow);
    SDL_SetHint("SDL_VIDEO_WINDOW_SHARE_PIXEL_FORMAT", handle);

    s.window = SDL_CreateWindowFrom(nativeWindow);
    if (s.window == nullptr) {
        logFailure(AV_LOG_ERROR, __LINE__, "SDL_CreateWindowFrom()", SDL_GetError());
        return -1;
    }
    s.windowId = SDL_GetWindowID(s.window);
    if (SDL_GetWindowFlags(s.window) & SDL_WINDOW_HIDDEN) SDL_ShowWindow(s.window);

    const int drivers = SDL_GetNumRenderDrivers();
    if (drivers < 0) {
        logFailure(AV_LOG_ERROR, __LINE__, "SDL_GetNumRenderDrivers()", SDL_GetError());
        return -1;
    }
    printf("Drivers count: %d\n", drivers);
    if (drivers == 0) {
        av_log(nullptr, AV_LOG_WARNING, "There is no driver available\n");
        return -1;
    }
    for (int i = 0; i < drivers; ++i) {
        SDL_RendererInfo info;
        // Zeroed so that a driver whose query fails is still printed, with a null name and no
        // flags, and the loop goes on to the next one.
        SDL_zero(info);
        if (SDL_GetRenderDriverInfo(i, &info) != 0) {
            logFailure(AV_LOG_ERROR, __LINE__, "SDL_GetRenderDriverInfo(i, &dr_info)", SDL_GetError());
        }
        printDriver(i, info);
    }

    const char* title = SDL_GetWindowTitle(s.window);
    if (title == nullptr) title = "";
    // The first pair of underscores counts: "a___3" leaves "_3" to be parsed, which is no number.
    const char* marker = strstr(title, "__");
    printf("Window title: '%s', ptr: '%s'\n", title, marker != nullptr ? marker : "(null)");
    // With -1 SDL takes the first driver that supports the flags.
    int index = -1;
    Uint32 flags = SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC;
    int number = 0;
    if (parseDriverNumber(marker, &number)) {
        printf("Parsed renderer number from window title '%s': %d\n", title, number);
        if (number != -1) {
            // A driver named in the title is taken as it is, without demanding acceleration or
            // vsync, which it may not offer. "Player__1" gives index 1 and flags 0; a number past
            // the last driver makes SDL_CreateRenderer, and so init, fail.
            index = number;
            flags = 0;
        }
    }
    s.renderer = SDL_CreateRenderer(s.window, index, flags);
    if (s.renderer == nullptr) {
        logFailure(AV_LOG_ERROR, __LINE__, "SDL_CreateRenderer()", SDL_GetError());
        return -1;
    }
    puts("SDL_CreateRenderer(): OK");

    SDL_RendererInfo info;
    SDL_zero(info);
    if (SDL_GetRendererInfo(s.renderer, &info) != 0) {
        logFailure(AV_LOG_ERROR, __LINE__, "SDL_GetRendererInfo(renderer_, &render_info)", SDL_GetError());
        return -1;
    }
    char formats[1024] = "";
    bool iyuv = false;
    for (Uint32 i = 0; i < info.num_texture_formats && i < SDL_arraysize(info.texture_formats); ++i) {
        if (i > 0) append(formats, sizeof formats, "%s", ", ");
        append(formats, sizeof formats, "'%s'", SDL_GetPixelFormatName(info.texture_formats[i]));
        if (info.texture_formats[i] == SDL_PIXELFORMAT_IYUV) iyuv = true;
    }
    printf("Used renderer driver name: %s, max_width=%d, max_height=%d, supported formats: %s\n",
           info.name != nullptr ? info.name : "(null)", info.max_texture_width, info.max_texture_height, formats);
    // With IYUV the planes of a YUV 4:2:0 picture can go into the texture as they are. Otherwise
    // frames must arrive as BGRA, which getPreferredPixelFormat tells the caller.
    s.textureFormat = iyuv ? SDL_PIXELFORMAT_IYUV : SDL_PIXELFORMAT_ARGB8888;
    puts(iyuv ? "SDL_PIXELFORMAT_IYUV supported" : "Only SDL_PIXELFORMAT_ARGB8888 supported");

    // Announces the renderer on this window; its null second datum tells
    // the host's loop not to call it.
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_USEREVENT;
    event.user.timestamp = SDL_GetTicks();
    event.user.windowID = s.windowId;
    event.user.data1 = nativeWindow;
    event.user.data2 = nullptr;
    // Only a warning, since uploading and drawing do not depend on the announcement.
    if (SDL_PushEvent(&event) != 1) logFailure(AV_LOG_WARNING, __LINE__, "SDL_PushEvent()", SDL_GetError());
    return 0;
}

// Returns 0 in every case, also when the frame is dropped or its upload fails; failures show only
// in the log. There is one slot for a frame, so two calls must not overlap.
int SDL2_Renderer_Impl::process(const ks_player_frame_t* frame) {
    if (frame == nullptr) return 0;
    Shared& s = *shared_;
    if (s.onSdlThread()) {
        // Waiting would wait for ourselves: upload at once.
        SDL_LockMutex(s.mutex);
        s.frame = frame;
        s.done = false;
        SDL_UnlockMutex(s.mutex);
        s.upload();
        SDL_LockMutex(s.mutex);
        s.uploaded = false;
        SDL_UnlockMutex(s.mutex);
        return 0;
    }
    if (SDL_LockMutex(s.mutex) != 0) {
        logFailure(AV_LOG_ERROR, __LINE__, "SDL_LockMutex()", SDL_GetError());
        return 0;
    }
    // The slot is filled under the mutex before the event exists, so the event cannot find it half
    // set.
    s.frame = frame;
    s.done = false;
    // Posted with the mutex held: an event that starts at once blocks in upload until the wait
    // below releases the mutex, so its broadcast cannot be missed.
    if (!post(&SDL2_Renderer_Impl::runUpload, shared_)) {
        s.frame = nullptr;
        SDL_UnlockMutex(s.mutex);
        return 0;
    }
    // A fixed end time, so that early wake-ups do not lengthen the wait. With a limit of 2000 ms,
    // waking after 500 ms leaves 1500 ms.
    const Uint64 deadline = SDL_GetTicks64() + uploadWaitMs_;
    // A condition wait can return without a broadcast, so only done ends the loop early.
    while (!s.done) {
        const Uint64 now = SDL_GetTicks64();
        if (now >= deadline) break;
        // Releases the mutex while waiting, which lets upload in. The remaining time is no larger
        // than uploadWaitMs_, so the cast loses nothing.
        SDL_CondWaitTimeout(s.cond, s.mutex, static_cast<Uint32>(deadline - now));
    }
    if (!s.done) {
        // The host's loop does not run our events: give the frame up, so the
        // event, when it runs at last, reads nothing of it.
        s.frame = nullptr;
        av_log(nullptr, AV_LOG_WARNING, "%s:%d the SDL thread ran no upload within %u ms: frame dropped\n",
               kSource, __LINE__, static_cast<unsigned>(uploadWaitMs_));
    }
    s.uploaded = false;
    SDL_UnlockMutex(s.mutex);
    return 0;
}

// The fill mode, calibration and pan and zoom have no effect here. Before the first successful
// upload there is nothing to draw, and the result is 0.
int SDL2_Renderer_Impl::paint(KS_IMAGE_FILL_MODE, const ks_image_calibration_t*, const ks_image_pan_zoom_t*) {
    Shared& s = *shared_;
    SDL_LockMutex(s.mutex);
    if (s.texture == nullptr || s.renderer == nullptr) {
        SDL_UnlockMutex(s.mutex);
        return 0;
    }
    // This draw shows the newest picture, so the next upload need not draw for an earlier refusal.
    s.paintOwed = false;
    const int result = s.drawLocked();
    SDL_UnlockMutex(s.mutex);
    return result;
}

// Meaningful after init; before it the default texture format gives BGRA. BGRA here is the byte
// order of SDL's ARGB8888 on a little-endian machine.
KS_PLAYER_PIXEL_FORMAT SDL2_Renderer_Impl::getPreferredPixelFormat() {
    return shared_->textureFormat == SDL_PIXELFORMAT_IYUV ? KS_PLAYER_PIXEL_FORMAT_YUV420P
                                                          : KS_PLAYER_PIXEL_FORMAT_BGRA;
}

void SDL2_Renderer_Impl::requestPaint() { shared_->postExposed(); }

// Sets only the atomic mark and takes no mutex, so it returns at once even while an upload holds
// the renderer.
void SDL2_Renderer_Impl::paintRefused() { shared_->paintOwed = true; }

}  // namespace media
}  // namespace kestrova
