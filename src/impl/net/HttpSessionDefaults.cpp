/*
 * Keeps one process-wide pointer; the release store and acquire load let a reader see everything
 * written to the object before install.
 */
#include "impl/net/HttpSessionDefaults.h"

#include <atomic>

namespace kestrova {
namespace media {

namespace {
std::atomic<HttpSessionDefaults*> gInstalled{nullptr};
}

void HttpSessionDefaults::install(HttpSessionDefaults* defaults) {
    gInstalled.store(defaults, std::memory_order_release);
}

HttpSessionDefaults* HttpSessionDefaults::installed() {
    return gInstalled.load(std::memory_order_acquire);
}

}  // namespace media
}  // namespace kestrova
