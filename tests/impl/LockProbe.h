#pragma once
// Tells whether some thread holds a kestrova::media::Mutex, by trying it
// from a fresh thread (a recursive mutex always yields to its own holder).

#include <errno.h>
#include <pthread.h>

#include <thread>

#include "impl/Mutex.h"

inline bool isLockedElsewhere(kestrova::media::Mutex& mutex) {
    int result = -1;
    std::thread probe([&] {
        result = pthread_mutex_trylock(mutex.native_handle());
        if (result == 0) pthread_mutex_unlock(mutex.native_handle());
    });
    probe.join();
    return result == EBUSY;
}
