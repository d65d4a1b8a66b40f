#include "core/out_of_memory.h"

#include <alloca.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ggml-backend.h"

// Added to ggml by cmake/ggml_patches/out_of_memory.patch.
extern "C" void ggml_set_alloc_failure_callback(void (*callback)(void));

namespace harkwell::oom {
namespace {

thread_local Record * t_record = nullptr;
thread_local bool t_stack_grown = false;
std::atomic<uint64_t> g_unowned_losses{0};

// The main thread's stack grows as it is used, and growing it is a mapping like any other: with the address space
// used up, a deep call faults (a decode step's attention keeps some 80 KB on the stack). Its first call grows it
// beforehand; the stacks of other threads are mapped whole when they start.
constexpr size_t kMainStackBytes = size_t{1} << 20;

[[gnu::noinline]] void touch_stack(size_t bytes) {
    volatile char * p = static_cast<volatile char *>(alloca(bytes));
    for (size_t i = 0; i < bytes; i += 4096) p[i] = 0;
}

void grow_main_stack() {
    if (t_stack_grown) return;
    t_stack_grown = true;
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) touch_stack(kMainStackBytes);
}

bool record_lost(const Record & r) {
    return r.lost.load(std::memory_order_relaxed) ||
           g_unowned_losses.load(std::memory_order_acquire) != r.losses_before;
}

}  // namespace

Record::Record() : losses_before(g_unowned_losses.load(std::memory_order_acquire)) {}

Scope::Scope(Record & record) : record_(&record), previous_(t_record) {
    if (previous_ == nullptr) grow_main_stack();
    t_record = &record;
}

Scope::~Scope() {
    t_record = previous_;
    if (previous_ == nullptr) return;
    if (record_->seen.load(std::memory_order_relaxed)) previous_->seen.store(true, std::memory_order_relaxed);
    if (record_lost(*record_)) previous_->lost.store(true, std::memory_order_relaxed);
}

Record * current() { return t_record; }

void seen() {
    if (t_record != nullptr) t_record->seen.store(true, std::memory_order_relaxed);
}

void lost() {
    if (t_record == nullptr) {
        g_unowned_losses.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    t_record->seen.store(true, std::memory_order_relaxed);
    t_record->lost.store(true, std::memory_order_relaxed);
}

harkwell_status settle(harkwell_status status, const Record & record) {
    if (record_lost(record)) return HARKWELL_ERR_OUT_OF_MEMORY;
    const bool failed = status != HARKWELL_OK && status != HARKWELL_ERR_OUTPUT_TRUNCATED && status != HARKWELL_ERR_ABORTED;
    return failed && record.seen.load(std::memory_order_relaxed) ? HARKWELL_ERR_OUT_OF_MEMORY : status;
}

void watch_ggml() { ggml_set_alloc_failure_callback(seen); }

void watch_backend(ggml_backend * backend) {
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    auto set = reg != nullptr ? reinterpret_cast<ggml_backend_set_abort_callback_t>(
                                    ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback"))
                              : nullptr;
    if (set == nullptr) return;
    set(backend, [](void *) { return t_record != nullptr && record_lost(*t_record); }, nullptr);
}

}  // namespace harkwell::oom
