#pragma once
// Shares one frame budget among all players of the process: the total rate
// (frames per second) is split evenly among the registered clients, and a
// client asks before it hands on a frame whether that frame is due. Any
// thread: every operation takes the limiter's own recursive lock.

#include <cstdint>
#include <functional>
#include <map>

#include "impl/Microseconds.h"
#include "impl/Mutex.h"

namespace kestrova {
namespace media {

class FrameRateLimiter : public Mutex {
public:
    // Microseconds on a clock that never steps back.
    using Clock = std::function<int64_t()>;

    static constexpr float kDefaultTotalRate = 120.0f;
    // Frames of a client are at most this far apart, however small the rate.
    static constexpr int64_t kMaxFrameIntervalUs = INT64_C(3600) * kMicrosPerSecond;

    // The process's one limiter, created on first use and never destroyed.
    static FrameRateLimiter& instance();

    // A limiter of its own on the given clock (the monotonic clock when empty).
    explicit FrameRateLimiter(Clock clock = Clock());

    // A rate of 0 or below, or not a number, is refused and changes nothing.
    void setTotalRate(float framesPerSecond);
    // A new key is due at once.
    void addClient(const void* key);
    void removeClient(const void* key);
    // False for an unknown key or before the client's due time; otherwise
    // the due time moves on by one frame interval (from the due time, not
    // from now, so a client that asks seldom gets the frames it missed).
    bool isFrameDue(const void* key);

    float totalRate();
    float perClientRate();

private:
    // Splits the total rate; a lower share resets every due time to now.
    void recompute();
    int64_t now() const;

    Clock clock_;
    float totalRate_ = kDefaultTotalRate;
    float perClientRate_ = kDefaultTotalRate;
    std::map<const void*, int64_t> dueTimes_;  // microseconds on the clock
};

}  // namespace media
}  // namespace kestrova
