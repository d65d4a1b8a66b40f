/*
 * Gives each thread its own set of scratch vectors, made on the first call of floats() or bytes()
 * and found again through a thread_local pointer; a pthread key holds the same pointer, so its
 * destructor frees the set when the thread ends.
 */
#include "core/thread_scratch.h"

#include <pthread.h>

#include <new>
#include <shared_mutex>

namespace harkwell::thread_scratch {
namespace {

struct Buffers {
    std::vector<float> floats[static_cast<int>(Floats::count)];
    std::vector<uint8_t> bytes[static_cast<int>(Bytes::count)];
};

thread_local Buffers * t_buffers = nullptr;  // trivially destructible: nothing registered with glibc

pthread_key_t key_of_buffers() {
    static pthread_key_t key;
    static const bool made = pthread_key_create(&key, [](void * p) { delete static_cast<Buffers *>(p); }) == 0;
    if (!made) throw std::bad_alloc();
    return key;
}

Buffers & mine() {
    if (t_buffers != nullptr) return *t_buffers;
    const pthread_key_t key = key_of_buffers();
    Buffers * b = nullptr;
    {
        // the thread's first allocation may be its heap arena's mapping (core/blas_buffers.h)
        const std::shared_lock<std::shared_mutex> gate(core::allocation_gate());
        b = new Buffers;
    }
    // Without the key's value nothing would free the set at thread exit, so it is dropped and
    // t_buffers stays null for a later call to retry.
    if (pthread_setspecific(key, b) != 0) {
        delete b;
        throw std::bad_alloc();
    }
    t_buffers = b;
    return *b;
}

}  // namespace

std::vector<float> & floats(Floats slot) { return mine().floats[static_cast<int>(slot)]; }

std::vector<uint8_t> & bytes(Bytes slot, int index) { return mine().bytes[static_cast<int>(slot) + index]; }

}  // namespace harkwell::thread_scratch
