#pragma once
// OpenBLAS takes the work buffer of a matrix product (and of a large matrix-vector product) from a table of slots,
// one for each call in flight (and one that each of its own threads keeps), and maps a slot's buffer (128 MiB in
// Debian's build) the first time that many calls overlap; a slot stays mapped for the life of the process. When
// the mapping fails it tries again for ever. So every call of ours holds a BlasSlot: a call starts only while a
// slot mapped for us is free for it, and a new one is mapped here first, with no call of ours in flight and after
// a check that the address space has room. Without room the calls share the slots there are, and with none the
// slot is refused and the caller answers out of memory instead of hanging. (OpenBLAS's threads take their slots
// as the library loads; one that took its slot after ours were mapped would use one of them.)
#include <shared_mutex>

namespace harkwell::core {

class BlasSlot {
public:
    BlasSlot();
    ~BlasSlot();
    BlasSlot(const BlasSlot &) = delete;
    BlasSlot & operator=(const BlasSlot &) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_;
    bool nested_;  // held while the thread held another: that one serves both (a thread's calls run one at a time)
};

// A held slot, or std::bad_alloc: for code whose callers turn that into out of memory.
[[noreturn]] void throw_no_slot();
inline void require(const BlasSlot & slot) {
    if (!slot) throw_no_slot();
}

// Held shared by allocations that run on a compute's threads (core/thread_scratch.h), and exclusively while a slot is
// mapped: none of them then takes the room the mapping was checked against.
std::shared_mutex & allocation_gate();

// The slots mapped so far, and the address space each takes (for tests).
int mapped_blas_slots();
unsigned long blas_slot_bytes();

}  // namespace harkwell::core
