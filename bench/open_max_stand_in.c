/* Loaded with LD_PRELOAD by bench/ws_memory_bench.py: the process's descriptor
 * limit as sysconf(_SC_OPEN_MAX) and getdtablesize() report it becomes
 * KS_OPEN_MAX, whatever the real limit, so that what a library sizes by it
 * can be measured at a container's usual 1,048,576 on any machine. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

long sysconf(int name) {
    static long (*next)(int);
    if (next == NULL) next = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
    if (name == _SC_OPEN_MAX) {
        const char* value = getenv("KS_OPEN_MAX");
        if (value != NULL) return strtol(value, NULL, 10);
    }
    return next(name);
}

int getdtablesize(void) { return (int)sysconf(_SC_OPEN_MAX); }
