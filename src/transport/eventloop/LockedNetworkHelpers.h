#pragma once
// The network and random-number helpers that are not reentrant, each run
// under one process-wide recursive lock shared by every session's thread.
// Any thread.

#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "transport/eventloop/Mutex.h"

// The global lock itself; hold it while reading what our_gethostbyname returned.
Mutex& networkHelperLock();

// Dotted text to a 32-bit address in network order (INADDR_NONE when invalid).
uint32_t our_inet_addr(char const* cp);
// Address to dotted text (a per-thread buffer of the C library).
char const* our_inet_ntoa(struct in_addr in);
// The C library's shared host entry: read it with networkHelperLock() held.
struct hostent* our_gethostbyname(char const* name);

// The additive-feedback generator of BSD random(3). Unless our_srandom or
// our_initstate has chosen a seed, the first draw seeds it from the time and
// the process id, so that different processes draw different SSRCs.
long our_random();
void our_srandom(unsigned int seed);
// state must be 4-byte aligned; n selects the degree (0, 7, 15, 31 or 63).
// Returns the previous state, or null when n is under 8 bytes.
char* our_initstate(unsigned int seed, char* state, size_t n);
char* our_setstate(char* state);
// Two draws a, b combined as (b << 31) | a.
uint32_t our_random32();
