// The renderer's software path on 1080p BGRA frames, under an Xvfb of its
// own (1920x1080x24, a free display picked by Xvfb), beside a plain SDL loop
// drawing the same frames into the same kind of window in the same run.
//
//   renderer path: a worker thread calls ks_renderer_process for each frame;
//     the SDL loop on the main thread runs the renderer's events and calls
//     ks_renderer_paint on every exposed event. Lock-step: the worker hands
//     on the next frame once a paint after the last process has drawn, so
//     every frame is uploaded once and drawn once, as in the plain loop.
//     A second, free-running pass (no waiting for paints) gives the rate at
//     which process calls go through.
//   plain loop: SDL_UpdateTexture + SDL_RenderClear + SDL_RenderCopy +
//     SDL_RenderPresent per frame on one thread, same driver ("software"),
//     same ARGB8888 streaming texture.
// draws/fr counts paints that drew (a refused one returns at once);
// presents/fr every picture put on the screen, by a paint or by an upload
// that draws the paint it owes (the free-running pass's figure).
// CPU is this process's user + system time (all threads) and, apart, the
// X server's (it copies each presented picture to its screen). The phases
// alternate for `rounds`; each figure is the median over the rounds.
//
//   build/bench/renderer_bench [frames per phase] [rounds]   (default 300 3)
// The fixture header (it pulls in gtest) comes before Xlib, whose macros
// (None, Status) clash with gtest's names.
#include "impl/renderer/RendererFixture.h"

#include <SDL.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchMeasure.h"
#include "ks_renderer.h"

using kestrova::bench::Clock;
using kestrova::bench::cpuSecondsOf;
using kestrova::bench::loadAverage;
using kestrova::bench::median;
using kestrova::bench::processCpuSeconds;
using kestrova::bench::secondsSince;
using kestrova::renderer_test::XvfbServer;

// Every present of the process is counted on its way to SDL, the
// renderer's own included: whether it comes from a paint or from an upload
// that drew a paint it owed, it is a picture put on the screen.
static std::atomic<long> gPresents{0};

extern "C" void SDL_RenderPresent(SDL_Renderer* renderer) {
    using Present = void (*)(SDL_Renderer*);
    static const Present real = reinterpret_cast<Present>(dlsym(RTLD_NEXT, "SDL_RenderPresent"));
    ++gPresents;
    if (real != nullptr) real(renderer);
}

namespace {

const int kWidth = 1920;
const int kHeight = 1080;
const int kDistinctFrames = 16;
const int kPaceMs = 40;  // 25 fps
const auto kIdleRepaint = std::chrono::milliseconds(20);

// The X server: our child named Xvfb (setpriv runs it in its own place).
pid_t serverPid() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t found = -1;
    while (struct dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0) continue;
        char path[64], text[512] = "";
        snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        FILE* f = fopen(path, "r");
        if (f == nullptr) continue;
        size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = 0;
        const char* close = strrchr(text, ')');
        int parent = 0;
        if (strstr(text, "(Xvfb)") != nullptr && close != nullptr && sscanf(close + 2, "%*c %d", &parent) == 1 &&
            parent == getpid()) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// BGRA pictures as a player delivers them: moving bars, each frame different.
struct Frames {
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<ks_player_frame_t> frames;
    Frames() {
        pixels.resize(kDistinctFrames);
        frames.resize(kDistinctFrames);
        for (int i = 0; i < kDistinctFrames; ++i) {
            std::vector<uint8_t>& p = pixels[i];
            p.resize(static_cast<size_t>(kWidth) * kHeight * 4);
            for (int y = 0; y < kHeight; ++y) {
                uint8_t* row = &p[static_cast<size_t>(y) * kWidth * 4];
                for (int x = 0; x < kWidth; ++x) {
                    const int bar = ((x + i * 24) / 120) & 7;
                    row[x * 4 + 0] = static_cast<uint8_t>(bar & 1 ? 0xe0 : (y & 0xff));
                    row[x * 4 + 1] = static_cast<uint8_t>(bar & 2 ? 0xe0 : ((x + y) & 0xff));
                    row[x * 4 + 2] = static_cast<uint8_t>(bar & 4 ? 0xe0 : (i * 16));
                    row[x * 4 + 3] = 0xff;
                }
            }
            ks_player_frame_t& f = frames[i];
            memset(&f, 0, sizeof f);
            f.data[0] = p.data();
            f.linesize[0] = kWidth * 4;
            f.width = kWidth;
            f.height = kHeight;
        }
    }
};

struct Phase {
    double seconds = 0;
    double cpu = 0;        // this process
    double serverCpu = 0;  // the X server
    int frames = 0;
    int paints = 0;
    int forced = 0;  // paints made on an idle loop, not on an exposed event
    int draws = 0;   // paints that drew (a refused one returns at once)
    long presents = 0;  // pictures put on the screen, by paints or by uploads
};

// A paint on the SDL thread. A paint refused because a process holds the
// renderer returns within microseconds; one that draws a 1080p picture in
// software takes milliseconds.
bool paint(ks_renderer_context_t* ctx, Phase& phase) {
    const auto start = Clock::now();
    ks_renderer_paint(ctx, KS_IMAGE_FILL_MODE_STRETCH, nullptr, nullptr);
    ++phase.paints;
    if (Clock::now() - start <= std::chrono::microseconds(500)) return false;
    ++phase.draws;
    return true;
}

class Bench {
public:
    Bench(Display* display, pid_t server) : display_(display), server_(server) {}

    Window createWindow(const char* title) {
        Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, 0, 0);
        XStoreName(display_, w, title);
        XMapWindow(display_, w);
        XSync(display_, False);
        return w;
    }
    void raise(Window w) {
        XRaiseWindow(display_, w);
        XSync(display_, False);
    }

    enum class Mode {
        LockStep,  // the next frame once the last one is drawn
        Paced,     // a frame every kPaceMs, as a camera delivers them
        FreeRun    // frames back to back
    };

    // The renderer path: process on a worker, paint on exposed events here.
    Phase rendererPhase(ks_renderer_context_t* ctx, const Frames& frames, int count, Mode mode) {
        std::mutex mutex;
        std::condition_variable painted;
        int uploads = 0;  // renderer events run on this thread (one upload per process)
        int drawn = 0;    // uploads run before the start of the last paint that drew
        std::atomic<bool> finished{false};
        Phase phase;
        drain();

        const double cpu0 = processCpuSeconds(), server0 = cpuSecondsOf(server_);
        const long presents0 = gPresents.load();
        const auto start = Clock::now();
        std::thread worker([&] {
            for (int i = 0; i < count; ++i) {
                if (mode == Mode::Paced) std::this_thread::sleep_until(start + i * std::chrono::milliseconds(kPaceMs));
                ks_renderer_process(ctx, &frames.frames[i % kDistinctFrames]);
                if (mode != Mode::LockStep) continue;
                std::unique_lock<std::mutex> lock(mutex);
                painted.wait(lock, [&] { return drawn >= i + 1; });
            }
            finished = true;
        });
        auto idleSince = Clock::now();
        while (!finished) {
            SDL_Event event;
            if (SDL_WaitEventTimeout(&event, 5) != 1) {
                // Only a loaded machine gets here: the exposed event and the
                // owed repaint both found the renderer busy. Paint as a
                // host's own repaint would.
                std::lock_guard<std::mutex> lock(mutex);
                if (mode == Mode::LockStep && drawn < uploads && Clock::now() - idleSince > kIdleRepaint) {
                    if (paint(ctx, phase)) drawn = uploads;
                    ++phase.forced;
                    painted.notify_all();
                }
                continue;
            }
            idleSince = Clock::now();
            if (event.type == SDL_USEREVENT && event.user.data2 != nullptr) {
                reinterpret_cast<int (*)(void*)>(event.user.data1)(event.user.data2);
                std::lock_guard<std::mutex> lock(mutex);
                ++uploads;
            } else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED) {
                int before;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    before = uploads;
                }
                if (paint(ctx, phase)) {
                    std::lock_guard<std::mutex> lock(mutex);
                    drawn = std::max(drawn, before);
                    painted.notify_all();
                }
            }
        }
        worker.join();
        phase.presents = gPresents.load() - presents0;
        phase.seconds = secondsSince(start);
        phase.cpu = processCpuSeconds() - cpu0;
        phase.serverCpu = cpuSecondsOf(server_) - server0;
        phase.frames = count;
        drain();
        return phase;
    }

    Phase plainPhase(SDL_Renderer* renderer, SDL_Texture* texture, const Frames& frames, int count, bool paced) {
        Phase phase;
        const double cpu0 = processCpuSeconds(), server0 = cpuSecondsOf(server_);
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            if (paced) std::this_thread::sleep_until(start + i * std::chrono::milliseconds(kPaceMs));
            const ks_player_frame_t& f = frames.frames[i % kDistinctFrames];
            SDL_UpdateTexture(texture, nullptr, f.data[0], f.linesize[0]);
            SDL_RenderClear(renderer);
            SDL_RenderCopy(renderer, texture, nullptr, nullptr);
            SDL_RenderPresent(renderer);
            SDL_Event event;
            while (SDL_PollEvent(&event) == 1) {
            }
        }
        phase.seconds = secondsSince(start);
        phase.cpu = processCpuSeconds() - cpu0;
        phase.serverCpu = cpuSecondsOf(server_) - server0;
        phase.frames = count;
        phase.paints = count;
        phase.draws = count;
        phase.presents = count;
        return phase;
    }

    // Runs what is queued (the renderer's events among them).
    void drain() {
        SDL_Event event;
        while (SDL_PollEvent(&event) == 1) {
            if (event.type == SDL_USEREVENT && event.user.data2 != nullptr) {
                reinterpret_cast<int (*)(void*)>(event.user.data1)(event.user.data2);
            }
        }
    }

private:
    Display* display_;
    pid_t server_;
};

int softwareDriverIndex() {
    for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && info.name != nullptr && strcmp(info.name, "software") == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 300;
    const int rounds = argc > 2 ? atoi(argv[2]) : 3;
    XvfbServer xvfb;
    std::string error;
    if (!xvfb.start(kWidth, kHeight, &error)) {
        fprintf(stderr, "Xvfb: %s\n", error.c_str());
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    const pid_t server = serverPid();
    if (server < 0) fprintf(stderr, "the X server's process is not found: its CPU is not counted\n");
    Display* display = XOpenDisplay(xvfb.display().c_str());
    if (display == nullptr || SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "no display %s: %s\n", xvfb.display().c_str(), SDL_GetError());
        return 1;
    }
    const int software = softwareDriverIndex();
    if (software < 0) {
        fprintf(stderr, "no software render driver\n");
        return 1;
    }
    const Frames frames;
    Bench bench(display, server);

    // The kit's renderer: "__N" in the title picks driver N.
    const std::string title = "bench__" + std::to_string(software);
    Window ours = bench.createWindow(title.c_str());
    ks_renderer_context_t* ctx = ks_renderer_create(reinterpret_cast<void*>(ours));
    if (ctx == nullptr || ks_renderer_get_preferred_pixel_format(ctx) != KS_PLAYER_PIXEL_FORMAT_BGRA) {
        fprintf(stderr, "renderer not set up on the software path\n");
        return 1;
    }
    bench.drain();

    // The plain loop on a window of its own, same driver and texture format.
    Window plainWindow = bench.createWindow("plain");
    SDL_Window* window = SDL_CreateWindowFrom(reinterpret_cast<void*>(plainWindow));
    SDL_Renderer* renderer = window != nullptr ? SDL_CreateRenderer(window, software, 0) : nullptr;
    SDL_Texture* texture = renderer != nullptr ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                                                   SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight)
                                               : nullptr;
    if (texture == nullptr) {
        fprintf(stderr, "plain loop: %s\n", SDL_GetError());
        return 1;
    }
    fflush(stdout);

    // A short warm-up of each, then the alternating rounds.
    using Mode = Bench::Mode;
    bench.raise(ours);
    bench.rendererPhase(ctx, frames, 20, Mode::LockStep);
    bench.raise(plainWindow);
    bench.plainPhase(renderer, texture, frames, 20, false);

    const int pacedCount = std::max(25, count / 2);
    std::vector<Phase> lockStep, paced, freeRun, plain, plainPaced;
    std::vector<std::string> loads;
    for (int r = 0; r < rounds; ++r) {
        loads.push_back(loadAverage());
        bench.raise(ours);
        lockStep.push_back(bench.rendererPhase(ctx, frames, count, Mode::LockStep));
        paced.push_back(bench.rendererPhase(ctx, frames, pacedCount, Mode::Paced));
        freeRun.push_back(bench.rendererPhase(ctx, frames, count, Mode::FreeRun));
        bench.raise(plainWindow);
        plain.push_back(bench.plainPhase(renderer, texture, frames, count, false));
        plainPaced.push_back(bench.plainPhase(renderer, texture, frames, pacedCount, true));
    }
    loads.push_back(loadAverage());

    auto fps = [](const std::vector<Phase>& v) {
        std::vector<double> x;
        for (const Phase& p : v) x.push_back(p.frames / p.seconds);
        return median(x);
    };
    auto cpuPerFrame = [](const std::vector<Phase>& v, bool serverToo) {
        std::vector<double> x;
        for (const Phase& p : v) x.push_back(1000.0 * (p.cpu + (serverToo ? p.serverCpu : 0)) / p.frames);
        return median(x);
    };
    auto perFrame = [](const std::vector<Phase>& v, auto Phase::*counter) {
        std::vector<double> x;
        for (const Phase& p : v) x.push_back(static_cast<double>(p.*counter) / p.frames);
        return median(x);
    };
    printf("\n1080p BGRA, software driver (index %d), %d frames per phase (%d at 25 fps), median of %d rounds\n",
           software, count, pacedCount, rounds);
    printf("%-46s %7s %9s %8s %11s %9s %10s %9s\n", "path", "fps", "paints/fr", "draws/fr", "presents/fr",
           "forced/fr", "CPU ms/fr", "+X ms/fr");
    auto row = [&](const char* name, const std::vector<Phase>& v, const std::vector<Phase>* against) {
        const double cpu = cpuPerFrame(v, false), all = cpuPerFrame(v, true);
        printf("%-46s %7.1f %9.2f %8.2f %11.2f %9.2f %10.2f %9.2f", name, fps(v), perFrame(v, &Phase::paints),
               perFrame(v, &Phase::draws), perFrame(v, &Phase::presents), perFrame(v, &Phase::forced), cpu, all);
        if (against != nullptr) {
            printf("   CPU %.2fx, with X %.2fx (goal <= 1.1x)", cpu / cpuPerFrame(*against, false),
                   all / cpuPerFrame(*against, true));
        }
        printf("\n");
    };
    row("process + paint, lock-step (max rate)", lockStep, &plain);
    row("plain Update+Clear+Copy+Present (max rate)", plain, nullptr);
    row("process + paint, 25 fps", paced, &plainPaced);
    row("plain Update+Clear+Copy+Present, 25 fps", plainPaced, nullptr);
    row("process, free-running (paints refused, owed)", freeRun, nullptr);
    printf("load average per round:");
    for (const std::string& l : loads) printf(" [%s]", l.c_str());
    printf("\n");

    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    ks_renderer_destroy(ctx);
    bench.drain();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    XCloseDisplay(display);
    xvfb.stop();
    return 0;
}
