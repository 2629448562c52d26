/* A plugin host: loads the kit with dlopen, uses it, unloads it with dlclose, again and again,
 * then returns from main (so that the exit processing of the libraries that stay loaded, ACE
 * among them, runs after the kit is gone).
 * Usage: unload_host LIBRARY CYCLES [rest PORT] [renderer]
 *   rest PORT  each cycle asks 127.0.0.1:PORT for the server information and waits for the
 *              outcome, then releases result and client;
 *   renderer   SDL video is initialised once, before the first load, with a window of the
 *              host's (DISPLAY); each cycle creates a renderer on that window, uploads one
 *              picture, paints, destroys the renderer and, as the renderer's header asks of a
 *              host that unloads the library, runs the user events then queued before the
 *              unload; after the unload it runs its event loop again (an SDL_USEREVENT whose
 *              data2 is not NULL calls data1 with data2) and counts the events that called.
 * The libraries that the kit and its first use bring in stay loaded (as in a host that uses
 * them too): only the kit itself is unloaded, so whatever it leaves registered with them, and
 * whatever it allocated and no longer reaches, is the kit's own.
 * Prints "cycle <n> ..." per cycle, with "unloaded=1" once dlopen(RTLD_NOLOAD) no longer finds
 * the library. After the last cycle it has the WebSocket library (which stays loaded) log a line,
 * then forks a child that exits at once (a fork handler the kit
 * left behind would run in unloaded code) and prints "fork exited <code>", then "done" before
 * main returns. Exits 1 on a failure it sees itself. */
#define _GNU_SOURCE
#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ks_client.h>
#include <ks_renderer.h>

static void* library;
/* What one cycle saw, printed as one line at its end (the kit prints in between). */
static char line[512];

static void note(const char* format, int value) {
    size_t used = strlen(line);
    snprintf(line + used, sizeof line - used, format, value);
}

static void* symbol(const char* name) {
    void* found = dlsym(library, name);
    if (found == NULL) {
        printf("missing %s\n", name);
        exit(1);
    }
    return found;
}

static void useRestClient(int port) {
    ks_client_t* (*context_new)(const ks_client_config_t*) = symbol("ks_client_context_new");
    ks_asynch_result_t* (*server_info)(ks_client_t*) = symbol("ks_client_get_server_info");
    ks_result_t* (*wait)(ks_asynch_result_t*, int) = symbol("ks_asynch_result_wait");
    void (*result_free)(ks_asynch_result_t*) = symbol("ks_asynch_result_free");
    void (*logout)(ks_client_t*) = symbol("ks_client_logout");

    ks_client_config_t config;
    memset(&config, 0, sizeof config);
    snprintf(config.host, sizeof config.host, "127.0.0.1");
    config.port = port;
    config.timeout_s = 30;
    ks_client_t* client = context_new(&config);
    ks_asynch_result_t* result = server_info(client);
    ks_result_t* outcome = wait(result, 60000);
    if (outcome == NULL) {
        printf("rest: no outcome\n");
        exit(1);
    }
    note(" rest code=%d", outcome->code);
    result_free(result);
    logout(client);
}

/* Makes every object loaded since `before` objects were, except the kit, stay loaded. */
static int loadedBefore;
static int countObject(struct dl_phdr_info* info, size_t size, void* count) {
    (void)info, (void)size;
    ++*(int*)count;
    return 0;
}
static int keepObject(struct dl_phdr_info* info, size_t size, void* index) {
    (void)size;
    if ((*(int*)index)++ < loadedBefore || info->dlpi_name[0] == '\0' || strstr(info->dlpi_name, "kestrova") != NULL)
        return 0;
    void* kept = dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (kept != NULL) dlclose(kept);
    return 0;
}

static SDL_Window* hostWindow;

static void setUpVideo(void) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        printf("SDL_Init: %s\n", SDL_GetError());
        exit(1);
    }
    hostWindow = SDL_CreateWindow("unload_host", 0, 0, 64, 48, 0);
    if (hostWindow == NULL) {
        printf("SDL_CreateWindow: %s\n", SDL_GetError());
        exit(1);
    }
}

static void* nativeWindow(void) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(hostWindow, &info) || info.subsystem != SDL_SYSWM_X11) {
        printf("no X11 window: %s\n", SDL_GetError());
        exit(1);
    }
    return (void*)(uintptr_t)info.info.x11.window;
}

/* The host's event loop, as the renderer's header describes it; counts what it ran. */
static int runEvents(void) {
    int ran = 0;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_USEREVENT && event.user.data2 != NULL) {
            ((int (*)(void*))event.user.data1)(event.user.data2);
            ++ran;
        }
    }
    return ran;
}

static void useRenderer(void) {
    ks_renderer_context_t* (*create)(void*) = symbol("ks_renderer_create");
    KS_PLAYER_PIXEL_FORMAT (*preferred)(ks_renderer_context_t*) = symbol("ks_renderer_get_preferred_pixel_format");
    int (*process)(ks_renderer_context_t*, const ks_player_frame_t*) = symbol("ks_renderer_process");
    int (*paint)(ks_renderer_context_t*, KS_IMAGE_FILL_MODE, const ks_image_calibration_t*,
                 const ks_image_pan_zoom_t*) = symbol("ks_renderer_paint");
    void (*destroy)(ks_renderer_context_t*) = symbol("ks_renderer_destroy");

    ks_renderer_context_t* renderer = create(nativeWindow());
    if (renderer == NULL) {
        printf("renderer: not created\n");
        exit(1);
    }
    enum { kWidth = 16, kHeight = 16 };
    static uint8_t planes[3][kWidth * kHeight * 4];
    memset(planes, 0x80, sizeof planes);
    ks_player_frame_t frame;
    memset(&frame, 0, sizeof frame);
    frame.width = kWidth;
    frame.height = kHeight;
    if (preferred(renderer) == KS_PLAYER_PIXEL_FORMAT_YUV420P) {
        for (int i = 0; i < 3; ++i) frame.data[i] = planes[i];
        frame.linesize[0] = kWidth;
        frame.linesize[1] = frame.linesize[2] = kWidth / 2;
    } else {
        frame.data[0] = planes[0];
        frame.linesize[0] = kWidth * 4;
    }
    /* On the SDL thread the upload runs at once. */
    process(renderer, &frame);
    runEvents();
    note(" paint=%d", paint(renderer, KS_IMAGE_FILL_MODE_STRETCH, NULL, NULL));
    destroy(renderer);
    /* Before the unload: every user event queued now. */
    SDL_PumpEvents();
    SDL_Event queued[64];
    int count;
    while ((count = SDL_PeepEvents(queued, 64, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT)) > 0) {
        for (int i = 0; i < count; ++i)
            if (queued[i].user.data2 != NULL) ((int (*)(void*))queued[i].user.data1)(queued[i].user.data2);
    }
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* path = argv[1];
    const int cycles = atoi(argv[2]);
    int restPort = 0, renderer = 0;
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "rest") == 0 && i + 1 < argc)
            restPort = atoi(argv[++i]);
        else if (strcmp(argv[i], "renderer") == 0)
            renderer = 1;
    }
    if (renderer) setUpVideo();
    dl_iterate_phdr(countObject, &loadedBefore);
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == NULL) {
            printf("dlopen: %s\n", dlerror());
            return 1;
        }
        line[0] = '\0';
        note("cycle %d", cycle);
        if (restPort != 0) useRestClient(restPort);
        if (renderer) useRenderer();
        if (cycle == 1) {
            int index = 0;
            dl_iterate_phdr(keepObject, &index);
        }
        dlclose(library);
        library = NULL;
        void* again = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        note(" unloaded=%d", again == NULL);
        if (again != NULL) dlclose(again);
        /* What the kit left in SDL's queue runs now, with the kit gone. */
        if (renderer) note(" ran-after-unload=%d", runEvents());
        printf("%s\n", line);
        fflush(stdout);
    }
    if (renderer) {
        SDL_DestroyWindow(hostWindow);
        SDL_Quit();
    }
    /* The WebSocket library stays loaded: a line it logs now must not go to the kit. */
    void* websockets = dlopen("libwebsockets.so.17", RTLD_NOW | RTLD_NOLOAD);
    if (websockets != NULL) {
        void (*libraryLog)(int, const char*, ...) = (void (*)(int, const char*, ...))dlsym(websockets, "_lws_log");
        if (libraryLog != NULL) libraryLog(1 /* LLL_ERR */, "unload_host: a library log line after the unload\n");
        dlclose(websockets);
    }
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 1;
    printf("fork exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    printf("done\n");
    fflush(stdout);
    return 0;
}
