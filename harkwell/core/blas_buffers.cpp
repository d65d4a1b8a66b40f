#include "core/blas_buffers.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include <unistd.h>

// OpenBLAS's own slot allocator (exported by libopenblas, not declared in cblas.h).
extern "C" void * blas_memory_alloc(int procpos);
extern "C" void blas_memory_free(void * buffer);

namespace harkwell::core {
namespace {

// Debian's OpenBLAS 0.3.21 maps BUFFER_SIZE (32 << 22) for a slot, a page more through its malloc fallback; a
// build that maps more is measured as a slot is mapped here, and the larger size checked from then on.
constexpr unsigned long kSlotBytes = (32ul << 22) + 4096;
// Room beyond the slot that the check asks for: a thread of another call may map memory between the check and
// OpenBLAS's own mapping (the threads of a compute wait at allocation_gate).
constexpr unsigned long kRoom = 32ul << 20;
// OpenBLAS's table: NUM_BUFFERS for its 64 threads. Calls past it wait for a slot.
constexpr int kMaxSlots = 128;

std::mutex g_mutex;
std::condition_variable g_freed;
unsigned long g_slot_bytes = kSlotBytes;
int g_mapped = 0;    // slots OpenBLAS has mapped for us
void * g_slots[kMaxSlots];  // their buffers
int g_in_use = 0;    // slots held
int g_waiting = 0;   // threads asking for one
bool g_growing = false;  // a thread waits for the calls in flight to end, to map a slot
bool g_no_room = false;  // a mapping found no room while calls are in flight: wait for theirs
thread_local int t_depth = 0;  // slots this thread holds; only the first is counted (its calls run one at a time)

// With system calls only: a first malloc on a thread makes it a heap arena, which maps tens of MB of its own.
unsigned long address_space_bytes() {
    char text[64] = {};
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 0;
    return std::strtoul(text, nullptr, 10) * static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
}

// One more slot mapped by OpenBLAS, with no call of ours in flight: OpenBLAS hands out its first free slot, which is
// one of ours (free now), one it maps, or one its own threads took (each keeps one from its start), so slots are
// taken and held until one comes back that was not ours. Each request follows a check of the room a mapping
// needs, and nothing allocates in between (allocation_gate): a concurrent mapping could take the room, and OpenBLAS
// would retry for ever. Under g_mutex.
bool map_one() {
    static void * held[kMaxSlots];
    int n = 0;
    bool mapped = false;
    const std::unique_lock<std::shared_mutex> gate(allocation_gate());
    while (!mapped && n < kMaxSlots) {
        const unsigned long before = address_space_bytes();
        void * probe = mmap(nullptr, g_slot_bytes + kRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (probe == MAP_FAILED) break;
        munmap(probe, g_slot_bytes + kRoom);
        void * slot = blas_memory_alloc(0);
        if (slot == nullptr) break;  // OpenBLAS's table is full
        held[n++] = slot;
        mapped = std::find(g_slots, g_slots + g_mapped, slot) == g_slots + g_mapped;
        if (!mapped) continue;
        g_slots[g_mapped] = slot;
        const unsigned long after = address_space_bytes();
        if (before > 0 && after > before) g_slot_bytes = std::max(g_slot_bytes, after - before);
    }
    for (int i = 0; i < n; ++i) blas_memory_free(held[i]);
    return mapped;
}

}  // namespace

BlasSlot::BlasSlot() : held_(false), nested_(t_depth > 0) {
    if (nested_) {  // the thread's first slot serves every call it makes
        ++t_depth;
        held_ = true;
        return;
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    ++g_waiting;
    for (;;) {
        if (g_in_use == 0) g_no_room = false;  // nothing in flight to share: look for room again
        if (!g_growing && g_in_use < g_mapped) {
            held_ = true;
            break;
        }
        const bool only_mine = g_in_use == 0;  // no slot held anywhere
        if (g_mapped >= kMaxSlots || g_no_room) {
            if (only_mine) break;  // no slot to wait for
            g_freed.wait(lock);
            continue;
        }
        if (!only_mine) {
            g_growing = true;
            g_freed.wait(lock);
            continue;
        }
        // Nothing else in flight: a slot for every thread asking, as far as there is room.
        const int want = std::min(kMaxSlots, g_in_use + g_waiting);
        while (g_mapped < want && map_one()) ++g_mapped;
        if (g_mapped < want) g_no_room = true;
        g_growing = false;
        g_freed.notify_all();
        held_ = g_in_use < g_mapped;
        break;
    }
    --g_waiting;
    if (held_) {
        ++g_in_use;
        t_depth = 1;
    }
}

BlasSlot::~BlasSlot() {
    if (!held_) return;
    --t_depth;
    if (nested_) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_in_use;
    if (g_waiting > 0) g_freed.notify_all();
}

void throw_no_slot() { throw std::bad_alloc(); }

std::shared_mutex & allocation_gate() {
    static std::shared_mutex gate;
    return gate;
}

int mapped_blas_slots() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_mapped;
}

unsigned long blas_slot_bytes() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_slot_bytes;
}

}  // namespace harkwell::core
