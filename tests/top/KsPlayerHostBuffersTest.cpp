// The frame buffers a host hands over in on_allocate_buffers, as a host that
// frees them once ks_player_destroy has returned sees them: the buffers sit in
// pages of their own, which the host takes away (PROT_NONE) the moment destroy
// returns; a write of the kit after that faults, is counted and let through.
// For every stream kind (rtsp from the GStreamer server, ws from the fake
// stream server, http from the motion-JPEG camera, a file clip), with destroy
// made from the player's own on_lock_buffer, from a partner player's on_frame
// while the player's lock or its write is under way, and from a host thread
// whose wait ran out while the lock was under way. No callback of the player
// may begin after destroy returned either.

#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ks_player.h"
#include "peers/FakeWsStreamServer.h"
#include "peers/MediaFixtures.h"
#include "peers/MjpegServerPeer.h"
#include "peers/RtspServerPeer.h"
#include "peers/TestSecrets.h"
#include "top/PlayerLifeCheck.h"

namespace {

using namespace std::chrono_literals;
using kestrova::peers::FakeWsStreamServer;
using kestrova::peers::MjpegServerPeer;
using kestrova::playertest::DestroyWait;
using kestrova::playertest::mustFinish;
using kestrova::playertest::pollUntil;
using kestrova::playertest::ResourceCount;
namespace mounts = kestrova::peers::mounts;
namespace secrets = kestrova::peers::secrets;

constexpr auto kGenerous = 20s;

// ---- the host's buffers and what the fault handler knows of them ----------------

constexpr int kMaxRegions = 4;
std::atomic<uintptr_t> regionBegin[kMaxRegions];
std::atomic<uintptr_t> regionEnd[kMaxRegions];
std::atomic<int> regions{0};
std::atomic<int> lateWrites{0};          // writes after destroy returned
std::atomic<bool> destroyReturned{false};
// The write of one delivery is held at its first fault: the handler keeps the
// writing thread there until destroy has returned (which it must not while a
// write is under way) or the bound has passed.
std::atomic<bool> holdNextWrite{false};
std::atomic<bool> writeHeld{false};
constexpr auto kWriteHold = 500ms;
struct sigaction previousAction;

void openRegions(bool on) {
    for (int i = 0; i < regions.load(); ++i) {
        uintptr_t begin = regionBegin[i].load();
        mprotect(reinterpret_cast<void*>(begin), regionEnd[i].load() - begin,
                 on ? PROT_READ | PROT_WRITE : PROT_NONE);
    }
}

int64_t nowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Only async-signal-safe calls in here.
void onFault(int signal, siginfo_t* info, void* context) {
    auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    bool ours = false;
    for (int i = 0; i < regions.load(); ++i)
        if (address >= regionBegin[i].load() && address < regionEnd[i].load()) ours = true;
    if (!ours) {
        // Not the host's buffers: the fault it is, with the handler before.
        sigaction(SIGSEGV, &previousAction, nullptr);
        (void)signal;
        (void)context;
        return;
    }
    if (holdNextWrite.exchange(false)) {
        writeHeld = true;
        const int64_t until = nowNs() + std::chrono::nanoseconds(kWriteHold).count();
        timespec step{0, 1000000};
        while (!destroyReturned.load() && nowNs() < until) nanosleep(&step, nullptr);
    }
    if (destroyReturned.load()) ++lateWrites;
    openRegions(true);
}

class FaultCatcher {
public:
    FaultCatcher() {
        regions = 0;
        lateWrites = 0;
        destroyReturned = false;
        holdNextWrite = false;
        writeHeld = false;
        struct sigaction action = {};
        action.sa_sigaction = onFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previousAction);
    }
    ~FaultCatcher() {
        sigaction(SIGSEGV, &previousAction, nullptr);
        for (int i = 0; i < regions.load(); ++i) {
            uintptr_t begin = regionBegin[i].load();
            munmap(reinterpret_cast<void*>(begin), regionEnd[i].load() - begin);
        }
        regions = 0;
    }
    FaultCatcher(const FaultCatcher&) = delete;
    FaultCatcher& operator=(const FaultCatcher&) = delete;
};

// Pages of their own for `bytes`; NULL when there is no room left.
void* newRegion(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    bytes = (bytes + page - 1) / page * page;
    int index = regions.load();
    if (index >= kMaxRegions) return nullptr;
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    regionBegin[index] = reinterpret_cast<uintptr_t>(base);
    regionEnd[index] = reinterpret_cast<uintptr_t>(base) + bytes;
    regions = index + 1;
    return base;
}

// ---- the cases --------------------------------------------------------------------

enum class Kind { Rtsp, WebSocket, Http, File };
enum class Site {
    OwnLock,                // the player's own on_lock_buffer
    PartnerWhileLocking,    // a partner's on_frame, while the player's on_lock_buffer runs
    PartnerWhileWriting,    // a partner's on_frame, while a picture is being written
    HostThreadWaitRanOut,   // a host thread, whose wait runs out while on_lock_buffer runs
};

struct BufferCase {
    const char* name;
    Kind kind;
    Site site;
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

// The player whose buffers are watched. Callbacks on its threads.
struct BufferHost {
    ks_player_context_t* ctx = nullptr;
    Site site = Site::OwnLock;
    std::mutex mutex;
    std::condition_variable changed;
    int pictures = 0;  // decoded pictures delivered in the host's buffers
    bool locking = false;   // the armed on_lock_buffer waits for the destroy
    bool destroyed = false;
    std::atomic<bool> armed{false};
    std::atomic<bool> armedLockSeen{false};
    std::atomic<int> lateCallbacks{0};
    std::atomic<bool> destroyCalled{false};

    BufferHost() = default;
    BufferHost(const BufferHost&) = delete;
    BufferHost& operator=(const BufferHost&) = delete;
    // A case that stopped early still destroys its player.
    ~BufferHost() {
        if (ctx != nullptr && !destroyCalled.exchange(true)) ks_player_destroy(ctx);
    }

    void noteCallback() {
        if (destroyReturned.load()) ++lateCallbacks;
    }
    void set(bool BufferHost::*flag) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
    template <typename Predicate>
    bool waitUntil(Predicate done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kGenerous, done);
    }
    // The destroy of the case, from wherever the case makes it: once it has
    // returned the host takes its buffers away.
    void destroy() {
        if (destroyCalled.exchange(true)) return;
        ks_player_destroy(ctx);
        destroyReturned = true;
        openRegions(false);
        set(&BufferHost::destroyed);
    }

    void create() {
        ks_player_config_t config = {};
        config.decoder_mode = 3;
        config.pixel_format = KS_PLAYER_PIXEL_FORMAT_BGRA;
        config.client_data = this;
        ctx = ks_player_create(&config);
        ks_player_callbacks_t table = {};
        table.on_state_changed = [](int state, const ks_player_result_t*, void* data) {
            auto& host = *static_cast<BufferHost*>(data);
            host.noteCallback();
            if (state == OPENED) ks_player_play(host.ctx);
        };
        table.on_frame = [](const ks_player_frame_t* frame, const ks_player_time_range_t*,
                            unsigned, void* data) {
            auto& host = *static_cast<BufferHost*>(data);
            host.noteCallback();
            if (frame->width <= 0 || frame->data[0] == nullptr) return;
            {
                std::lock_guard<std::mutex> lock(host.mutex);
                ++host.pictures;
            }
            host.changed.notify_all();
        };
        table.on_allocate_buffers = [](unsigned width, unsigned height, int* count, void* data,
                                       float) -> void* {
            static_cast<BufferHost*>(data)->noteCallback();
            *count = 2;
            return newRegion(static_cast<size_t>(width) * height * 4 * 2);
        };
        table.on_lock_buffer = [](unsigned index, void* data) -> int {
            auto& host = *static_cast<BufferHost*>(data);
            host.noteCallback();
            if (!host.armed.exchange(false)) return static_cast<int>(index);
            host.armedLockSeen = true;
            switch (host.site) {
            case Site::OwnLock:
                host.destroy();
                break;
            case Site::PartnerWhileLocking:
            case Site::HostThreadWaitRanOut:
                host.set(&BufferHost::locking);
                EXPECT_TRUE(host.waitUntil([&host] { return host.destroyed; }));
                break;
            case Site::PartnerWhileWriting:
                // Its first write faults and is held there.
                holdNextWrite = true;
                openRegions(false);
                break;
            }
            return static_cast<int>(index);
        };
        table.on_unlock_buffer = [](unsigned, void* data) {
            static_cast<BufferHost*>(data)->noteCallback();
        };
        table.on_log = [](const char*, void*) {};
        ks_player_set_callbacks(ctx, &table);
    }
};

// A player of a file, not decoded, whose frame callback runs the partner's
// part of a case once.
struct Partner {
    ks_player_context_t* ctx = nullptr;
    std::function<void()> once;
    std::atomic<bool> started{false};

    explicit Partner(std::function<void()> work) : once(std::move(work)) {
        ks_player_config_t config = {};
        config.client_data = this;
        ctx = ks_player_create(&config);
        ks_player_callbacks_t table = {};
        table.on_state_changed = [](int state, const ks_player_result_t*, void* data) {
            if (state == OPENED) ks_player_play(static_cast<Partner*>(data)->ctx);
        };
        table.on_frame = [](const ks_player_frame_t*, const ks_player_time_range_t*, unsigned,
                            void* data) {
            auto& partner = *static_cast<Partner*>(data);
            if (partner.started.exchange(true)) return;
            partner.once();
        };
        ks_player_set_callbacks(ctx, &table);
    }
    ~Partner() { ks_player_destroy(ctx); }
};

std::string fileClip() {
    return kestrova::peers::mediaFixture(kestrova::peers::MediaKind::H264AacMov);
}

class KsPlayerHostBuffers : public ::testing::TestWithParam<BufferCase> {};

TEST_P(KsPlayerHostBuffers, AreNotWrittenOnceDestroyReturned) {
    const BufferCase& c = GetParam();
    std::unique_ptr<FakeWsStreamServer> ws;
    std::unique_ptr<MjpegServerPeer> camera;
    std::string url;
    switch (c.kind) {
    case Kind::Rtsp:
        url = kestrova::peers::sharedRtspServer().url(mounts::kH264);
        break;
    case Kind::WebSocket:
        ws = std::make_unique<FakeWsStreamServer>(
            kestrova::peers::loopingVideoScript(fileClip()), "", "", 120);
        url = ws->url(std::string("objid=1&streamnum=0&ticket=") + secrets::kStreamTicket);
        break;
    case Kind::Http:
        camera = std::make_unique<MjpegServerPeer>();
        url = camera->url();
        break;
    case Kind::File:
        url = "file://" + fileClip();
        break;
    }
    const std::string partnerUrl = "file://" + fileClip();
    ResourceCount before;
    FaultCatcher faults;
    std::unique_ptr<DestroyWait> shortWait;
    if (c.site == Site::HostThreadWaitRanOut) shortWait = std::make_unique<DestroyWait>(300ms);
    {
        BufferHost host;
        host.site = c.site;
        host.create();
        ASSERT_TRUE(ks_player_open(host.ctx, url.c_str(), 0.0f, nullptr)) << url;
        ASSERT_TRUE(host.waitUntil([&host] { return host.pictures >= 3; }))
            << "no pictures in the host's buffers";
        ASSERT_GT(regions.load(), 0) << "the buffers were never asked for";

        // The partner's callback waits for its moment before the player is armed.
        std::atomic<bool> partnerWaits{false};
        std::unique_ptr<Partner> partner;
        if (c.site == Site::PartnerWhileLocking || c.site == Site::PartnerWhileWriting) {
            partner = std::make_unique<Partner>([&] {
                partnerWaits = true;
                if (c.site == Site::PartnerWhileLocking) {
                    EXPECT_TRUE(host.waitUntil([&host] { return host.locking; }));
                } else {
                    EXPECT_TRUE(pollUntil([] { return writeHeld.load(); }, kGenerous));
                }
                host.destroy();
            });
            ASSERT_TRUE(ks_player_open(partner->ctx, partnerUrl.c_str(), 0.0f, nullptr));
            ASSERT_TRUE(pollUntil([&] { return partnerWaits.load(); }, kGenerous));
        }
        host.armed = true;
        mustFinish(c.name, 60s, [&] {
            if (c.site == Site::HostThreadWaitRanOut) {
                ASSERT_TRUE(host.waitUntil([&host] { return host.locking; }));
                host.destroy();
            }
            EXPECT_TRUE(host.waitUntil([&host] { return host.destroyed; }));
        });
        EXPECT_TRUE(host.armedLockSeen.load());
        if (c.site == Site::PartnerWhileWriting) {
            EXPECT_TRUE(writeHeld.load()) << "no write was under way at the destroy";
        }
        partner.reset();
        // Every thread of the player gone: whatever it was going to write is written.
        EXPECT_TRUE(before.restored()) << before.now();
        EXPECT_EQ(lateWrites.load(), 0) << "the kit wrote into the host's buffers after destroy returned";
        EXPECT_EQ(host.lateCallbacks.load(), 0) << "callbacks began after destroy returned";
    }
}

std::vector<BufferCase> everyCase() {
    static const struct {
        const char* name;
        Kind kind;
    } kinds[] = {{"Rtsp", Kind::Rtsp}, {"WebSocket", Kind::WebSocket}, {"Http", Kind::Http},
                 {"File", Kind::File}};
    static const struct {
        const char* name;
        Site site;
    } sites[] = {{"FromItsOwnLock", Site::OwnLock},
                 {"FromAPartnerWhileItLocks", Site::PartnerWhileLocking},
                 {"FromAPartnerWhileItWrites", Site::PartnerWhileWriting},
                 {"FromAHostThreadWhoseWaitRanOut", Site::HostThreadWaitRanOut}};
    static std::vector<std::string> names;
    std::vector<BufferCase> cases;
    names.reserve(16);
    for (const auto& kind : kinds) {
        for (const auto& site : sites) {
            names.push_back(std::string(kind.name) + site.name);
            cases.push_back({names.back().c_str(), kind.kind, site.site});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, KsPlayerHostBuffers, ::testing::ValuesIn(everyCase()),
                         [](const ::testing::TestParamInfo<BufferCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
