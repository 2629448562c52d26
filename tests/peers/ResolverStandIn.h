#pragma once
// The names that tests/peers/ResolverStandIn.c answers itself, for tests
// whose process loads it with LD_PRELOAD (ks_add_test(... PROPERTIES
// ${KS_RESOLVER_STAND_IN_ENV}) with the target ks_resolver_stand_in built
// first): one fails at once, one answers 127.0.0.1 after a delay, one at
// once, one ::1 and then 127.0.0.1, and names of the form hang-*.invalid
// wait until the test releases them. No lookup of these leaves the machine.
#include <dlfcn.h>

#include <string>

namespace kestrova::peers {

constexpr const char* kUnresolvableHost = "unresolvable.invalid";
constexpr const char* kSlowHost = "slow.invalid";
constexpr const char* kLoopbackAliasHost = "camera.invalid";
// A dual-stack name whose IPv6 loopback comes first: a server listening on
// 127.0.0.1 alone refuses its first address.
constexpr const char* kDualStackHost = "dualstack.invalid";
// How long a lookup of kSlowHost waits (KS_SLOW_LOOKUP_MS changes it).
constexpr int kSlowLookupMilliseconds = 3000;

// Lookups of kSlowHost waiting right now; -1 when the stand-in is not loaded.
inline int slowLookupsWaiting() {
    using Waiting = int (*)();
    Waiting waiting = reinterpret_cast<Waiting>(dlsym(RTLD_DEFAULT, "ks_resolver_stand_in_waiting"));
    return waiting != nullptr ? waiting() : -1;
}

// Lookups of kSlowHost begun since the process started; -1 when the
// stand-in is not loaded.
inline int slowLookupsBegun() {
    using Begun = int (*)();
    Begun begun = reinterpret_cast<Begun>(dlsym(RTLD_DEFAULT, "ks_resolver_stand_in_begun"));
    return begun != nullptr ? begun() : -1;
}

inline bool resolverStandInLoaded() { return slowLookupsWaiting() >= 0; }

// A name whose lookup waits until releaseHangingLookups() (a DNS server that
// never answers); any n gives another such name.
inline std::string hangingHost(int n) { return "hang-" + std::to_string(n) + ".invalid"; }

// Lookups of hanging names waiting right now; -1 when the stand-in is not
// loaded.
inline int hangingLookupsWaiting() {
    using Hanging = int (*)();
    Hanging hanging = reinterpret_cast<Hanging>(dlsym(RTLD_DEFAULT, "ks_resolver_stand_in_hanging"));
    return hanging != nullptr ? hanging() : -1;
}

// Lets every lookup of a hanging name, waiting or later, answer 127.0.0.1.
inline void releaseHangingLookups() {
    using Release = void (*)();
    Release release = reinterpret_cast<Release>(dlsym(RTLD_DEFAULT, "ks_resolver_stand_in_release_hanging"));
    if (release != nullptr) release();
}

}  // namespace kestrova::peers
