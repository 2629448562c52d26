#include "impl/playback/FrameRateLimiter.h"

#include <cmath>

#include "transport/eventloop/MonotonicDeadline.h"

namespace kestrova {
namespace media {

FrameRateLimiter& FrameRateLimiter::instance() {
    // Built once, thread-safely; left alive for players still running at exit.
    static FrameRateLimiter* const limiter = new FrameRateLimiter();
    return *limiter;
}

FrameRateLimiter::FrameRateLimiter(Clock clock) : clock_(std::move(clock)) {}

int64_t FrameRateLimiter::now() const {
    if (clock_) return clock_();
    // Monotonic: a wall clock set back would starve every client for as long.
    return MonotonicDeadline::nowMicroseconds();
}

void FrameRateLimiter::setTotalRate(float framesPerSecond) {
    if (!(framesPerSecond > 0.0f) || std::isinf(framesPerSecond)) return;
    MutexGuard guard(this);
    if (framesPerSecond == totalRate_) return;
    totalRate_ = framesPerSecond;
    if (!dueTimes_.empty()) recompute();
}

void FrameRateLimiter::addClient(const void* key) {
    MutexGuard guard(this);
    dueTimes_.emplace(key, now());
    recompute();
}

void FrameRateLimiter::removeClient(const void* key) {
    MutexGuard guard(this);
    dueTimes_.erase(key);
    if (!dueTimes_.empty()) recompute();
}

bool FrameRateLimiter::isFrameDue(const void* key) {
    MutexGuard guard(this);
    auto client = dueTimes_.find(key);
    if (client == dueTimes_.end()) return false;
    if (client->second > now()) return false;
    // Single precision and truncated; any number of whole seconds carries,
    // up to the longest interval (a tiny rate would not fit the count).
    float interval = static_cast<float>(kMicrosPerSecond) / perClientRate_;
    client->second += interval < static_cast<float>(kMaxFrameIntervalUs) ? static_cast<int64_t>(interval)
                                                                          : kMaxFrameIntervalUs;
    return true;
}

float FrameRateLimiter::totalRate() {
    MutexGuard guard(this);
    return totalRate_;
}

float FrameRateLimiter::perClientRate() {
    MutexGuard guard(this);
    return perClientRate_;
}

void FrameRateLimiter::recompute() {
    float share = totalRate_ / static_cast<float>(dueTimes_.size());
    if (share < perClientRate_) {
        int64_t current = now();
        for (auto& client : dueTimes_) client.second = current;
    }
    perClientRate_ = share;
}

}  // namespace media
}  // namespace kestrova
