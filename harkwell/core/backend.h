#pragma once
// Compute backends: how a model picks its ggml backends from the caller's request, device classification,
// contained teardown, per-run scratch and thread counts.
#include <cstdint>
#include <vector>

#include "harkwell.h"

struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_backend_sched;
struct ggml_backend_device;
struct ggml_context;

namespace harkwell {

enum class BackendKind : int {
    Unknown = 0, Cpu = 1, Metal = 2, Vulkan = 3, Cuda = 4, Rocm = 5, Sycl = 6, Accel = 7,
    Gpu = 8,  // any other GPU; when probing, "any GPU"
};

const char * kind_name(BackendKind kind);
bool reg_name_is(const char * name, const char * prefix);
// device_type is ggml's (0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator).
BackendKind classify_backend_type(int device_type, const char * reg_name);
BackendKind classify_device(ggml_backend_device * device);
// Device indices: every GPU in registry order, then every integrated GPU.
std::vector<int> gpu_probe_order(const std::vector<int> & device_types);

// The backends a model runs on. Filled at load and owned by the family's model, which frees them with
// free_backends() after its weight buffer and context.
struct BackendPlan {
    int request = 0;
    ggml_backend * primary = nullptr;
    BackendKind primary_kind = BackendKind::Unknown;
    std::vector<ggml_backend *> backends;  // handed to the scheduler

    BackendPlan() = default;
    BackendPlan(const BackendPlan &) = delete;
    BackendPlan & operator=(const BackendPlan &) = delete;
    ~BackendPlan() { free_backends(); }
    // Reverse list order, contained.
    void free_backends();
};

// Contained teardown: ggml's free is called, nothing propagates, a failure is logged.
void safe_backend_free(ggml_backend * backend);
void safe_buffer_free(ggml_backend_buffer * buffer);
void safe_sched_free(ggml_backend_sched * sched);
void release_compute_scratch(ggml_backend_sched *& sched, ggml_context *& ctx);

// Cores this process may run on, sibling hardware threads counted once (compute-bound kernels gain
// nothing from a core's second thread); the hardware concurrency where the topology cannot be read.
int32_t physical_cores();
// `requested` when it lies in 1 .. physical_cores() - 1, else physical_cores().
int32_t default_n_threads(int32_t requested);
int32_t configure_sched_n_threads(ggml_backend_sched * sched, int32_t n);

// Runs ggml's one-time global set-up (its timer, the CPU backend module) exactly once per process.
// False when no CPU backend could be loaded (logged once, with the reason).
bool ensure_global_init();

}  // namespace harkwell

namespace harkwell::load_common {

// Fills `plan` from the request and optional device: 0, 1 (bad request or device), 8 (not available).
harkwell_status init_backends(int request, ggml_backend_device * device, const char * family,
                              BackendPlan & plan);
bool metal_backend_lacks_simdgroup_mm(ggml_backend * backend, ggml_backend_device * device);

}  // namespace harkwell::load_common
