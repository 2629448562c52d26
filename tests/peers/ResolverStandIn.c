/* A stand-in for the system's name lookup, loaded into a test process with
 * LD_PRELOAD (peers/ResolverStandIn.h names it and the names below). It
 * answers three reserved names itself, so that no query leaves the machine,
 * and hands every other lookup to the system's getaddrinfo:
 *   "unresolvable.invalid"  fails at once (EAI_NONAME);
 *   "slow.invalid"          answers 127.0.0.1 after KS_SLOW_LOOKUP_MS
 *                           milliseconds (3000 when unset);
 *   "camera.invalid"        answers 127.0.0.1 at once;
 *   "dualstack.invalid"     answers ::1 and then 127.0.0.1 at once, as a
 *                           dual-stack name whose IPv6 address comes first;
 *   "hang-*.invalid"        (any name of that form) answers 127.0.0.1 only
 *                           once ks_resolver_stand_in_release_hanging() has
 *                           been called, as a name whose DNS server does not
 *                           answer.
 * ks_resolver_stand_in_waiting() tells how many lookups of the slow name are
 * waiting right now, ks_resolver_stand_in_begun() how many have begun, and
 * ks_resolver_stand_in_hanging() how many lookups of hanging names wait; a
 * test finds them with dlsym (the first tells the stand-in is loaded).
 * Called from any thread. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*LookupFunction)(const char*, const char*, const struct addrinfo*,
                              struct addrinfo**);

static atomic_int waiting;
static atomic_int begun;

int ks_resolver_stand_in_waiting(void) { return atomic_load(&waiting); }
int ks_resolver_stand_in_begun(void) { return atomic_load(&begun); }

static pthread_mutex_t hangingMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t hangingReleased = PTHREAD_COND_INITIALIZER;
static int hangingWaiting;
static int hangingHeld = 1;

int ks_resolver_stand_in_hanging(void) {
    pthread_mutex_lock(&hangingMutex);
    int count = hangingWaiting;
    pthread_mutex_unlock(&hangingMutex);
    return count;
}

void ks_resolver_stand_in_release_hanging(void) {
    pthread_mutex_lock(&hangingMutex);
    hangingHeld = 0;
    pthread_cond_broadcast(&hangingReleased);
    pthread_mutex_unlock(&hangingMutex);
}

static int isHangingName(const char* node) {
    static const char prefix[] = "hang-";
    static const char suffix[] = ".invalid";
    size_t length = strlen(node);
    return strncmp(node, prefix, sizeof prefix - 1) == 0 && length >= sizeof prefix - 1 + sizeof suffix - 1 &&
           strcmp(node + length - (sizeof suffix - 1), suffix) == 0;
}

static LookupFunction systemLookup(void) {
    static _Atomic(LookupFunction) next;
    LookupFunction found = atomic_load(&next);
    if (found == NULL) {
        found = (LookupFunction)dlsym(RTLD_NEXT, "getaddrinfo");
        atomic_store(&next, found);
    }
    return found;
}

static long slowLookupMilliseconds(void) {
    const char* text = getenv("KS_SLOW_LOOKUP_MS");
    long value = text != NULL ? strtol(text, NULL, 10) : 0;
    return value > 0 ? value : 3000;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result) {
    LookupFunction lookup = systemLookup();
    if (lookup == NULL) return EAI_SYSTEM;
    if (node != NULL && strcmp(node, "unresolvable.invalid") == 0) return EAI_NONAME;
    if (node != NULL && strcmp(node, "slow.invalid") == 0) {
        long ms = slowLookupMilliseconds();
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        atomic_fetch_add(&begun, 1);
        atomic_fetch_add(&waiting, 1);
        while (nanosleep(&pause, &pause) != 0) {
        }
        atomic_fetch_sub(&waiting, 1);
        return lookup("127.0.0.1", service, hints, result);
    }
    if (node != NULL && isHangingName(node)) {
        pthread_mutex_lock(&hangingMutex);
        ++hangingWaiting;
        while (hangingHeld) pthread_cond_wait(&hangingReleased, &hangingMutex);
        --hangingWaiting;
        pthread_mutex_unlock(&hangingMutex);
        return lookup("127.0.0.1", service, hints, result);
    }
    if (node != NULL && strcmp(node, "camera.invalid") == 0)
        return lookup("127.0.0.1", service, hints, result);
    if (node != NULL && strcmp(node, "dualstack.invalid") == 0) {
        /* The two lists joined: freeaddrinfo frees entry by entry. */
        struct addrinfo* first = NULL;
        struct addrinfo* second = NULL;
        int status = lookup("::1", service, hints, &first);
        /* Asked for IPv4 alone. */
        if (status != 0) return lookup("127.0.0.1", service, hints, result);
        status = lookup("127.0.0.1", service, hints, &second);
        if (status != 0) {
            freeaddrinfo(first);
            return status;
        }
        struct addrinfo* last = first;
        while (last->ai_next != NULL) last = last->ai_next;
        last->ai_next = second;
        *result = first;
        return 0;
    }
    return lookup(node, service, hints, result);
}
