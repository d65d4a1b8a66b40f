/*
 * Turns a caller's backend request, and optionally one chosen device, into a BackendPlan, and
 * tears that plan down again. init_backends first loads the CPU module through ensure_global_init,
 * empties the plan, checks the request and then either starts the chosen device or probes the
 * registered ones, classifying them by ggml type and registry name. The resulting list holds the
 * GPU if there is one, then any accelerators, then the CPU. Exceptions from device start-up and
 * from ggml's backend, buffer and scheduler frees are caught and logged. Thread counts are set
 * separately, on a finished scheduler.
 */
#include "core/backend.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "core/env.h"
#include "core/out_of_memory.h"
#include "core/threads.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ggml_cpu/cpu_variants.h"

namespace harkwell {

const char * kind_name(BackendKind kind) {
    switch (kind) {
    case BackendKind::Cpu: return "cpu";
    case BackendKind::Metal: return "metal";
    case BackendKind::Vulkan: return "vulkan";
    case BackendKind::Cuda: return "cuda";
    case BackendKind::Rocm: return "rocm";
    case BackendKind::Sycl: return "sycl";
    case BackendKind::Accel: return "accel";
    case BackendKind::Gpu: return "gpu";
    default: return "unknown";
    }
}

// Matches by prefix and by case: "Vulkan0" matches "Vulkan", "vulkan" does not. A null on either
// side is simply no match.
bool reg_name_is(const char * name, const char * prefix) {
    if (name == nullptr || prefix == nullptr) return false;
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The device type decides first; the registry name only tells GPU families apart. A GPU whose name
// is null or fits none of the prefixes becomes Gpu, so it can still be used when any GPU will do.
BackendKind classify_backend_type(int device_type, const char * reg_name) {
    switch (device_type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return BackendKind::Cpu;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return BackendKind::Accel;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU:
        if (reg_name_is(reg_name, "MTL") || reg_name_is(reg_name, "Metal")) return BackendKind::Metal;
        if (reg_name_is(reg_name, "Vulkan")) return BackendKind::Vulkan;
        if (reg_name_is(reg_name, "CUDA")) return BackendKind::Cuda;
        if (reg_name_is(reg_name, "ROCm")) return BackendKind::Rocm;
        if (reg_name_is(reg_name, "SYCL")) return BackendKind::Sycl;
        return BackendKind::Gpu;
    default: return BackendKind::Unknown;
    }
}

BackendKind classify_device(ggml_backend_device * device) {
    if (device == nullptr) return BackendKind::Unknown;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    return classify_backend_type(ggml_backend_dev_type(device), reg ? ggml_backend_reg_name(reg) : nullptr);
}

// Makes one pass for each wanted type, so integrated GPUs come after the others whatever their
// registry positions. The types CPU, IGPU, GPU, GPU give the order 2, 3, 1. Without a GPU the
// result is empty.
std::vector<int> gpu_probe_order(const std::vector<int> & device_types) {
    std::vector<int> order;
    for (int wanted : {int(GGML_BACKEND_DEVICE_TYPE_GPU), int(GGML_BACKEND_DEVICE_TYPE_IGPU)})
        for (std::size_t i = 0; i < device_types.size(); ++i)
            if (device_types[i] == wanted) order.push_back(static_cast<int>(i));
    return order;
}

namespace {

// Stops whatever a ggml free throws. This path is reached from the destructor ~BackendPlan, where
// an escaping exception would end the process. fn serves only the log text.
template <class Free> void contained_free(const char * fn, Free && free) {
    try {
        free();
        // The injected throw comes after the real free, so a test of the catch path has already
        // released its resource.
        if (fault::teardown_should_throw())
            throw std::runtime_error("HARKWELL_TEST_TEARDOWN_THROW fault injection");
    } catch (const std::exception & e) {
        log_msg(HARKWELL_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", fn, e.what());
    } catch (...) {
        log_msg(HARKWELL_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)",
                fn);
    }
}

}  // namespace

void safe_backend_free(ggml_backend * backend) {
    if (backend == nullptr) return;
    contained_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer * buffer) {
    if (buffer == nullptr) return;
    contained_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched * sched) {
    if (sched == nullptr) return;
    contained_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
}

// Takes both pointers by reference and nulls them, so a second call finds nothing left to free.
// Either may be null on entry.
void release_compute_scratch(ggml_backend_sched *& sched, ggml_context *& ctx) {
    safe_sched_free(sched);
    sched = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

// Leaves the plan empty and ready to be filled again, and makes a repeated call, such as the one
// from the destructor, do nothing. request and primary_kind keep their values; init_backends
// resets those itself.
void BackendPlan::free_backends() {
    // The CPU backend may appear once only, but guard against a family listing one object twice.
    for (auto it = backends.rbegin(); it != backends.rend(); ++it) {
        // An entry is skipped while the same pointer still occurs nearer the front of the list.
        // For A, B, A the last A is skipped, B is freed, then the first A.
        if (std::find(it + 1, backends.rend(), *it) != backends.rend()) continue;
        safe_backend_free(*it);
    }
    backends.clear();
    // primary points at an entry of the list and owns nothing, so it would dangle once the list is
    // freed.
    primary = nullptr;
}

// With 6 cores a request of 4 gives 4, while 0, 6 and 12 all give 6.
int32_t default_n_threads(int32_t requested) {
    const int32_t h = physical_cores();
    return (requested > 0 && requested < h) ? requested : h;
}

// Returns the count it settled on. With 16 cores, 0 gives 8, 12 stays 12 and 40 becomes 16, before
// threads_that_start has its say.
int32_t configure_sched_n_threads(ggml_backend_sched * sched, int32_t n) {
    // More threads than cores only wait on each other (and a huge count overflows the stack of ggml's workers).
    n = n <= 0 ? std::min(physical_cores(), 8) : default_n_threads(n);
    // Without a scheduler this is a plain query: the core limit has been applied,
    // threads_that_start has not.
    if (sched == nullptr) return n;
    n = threads_that_start(n);
    const int count = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < count; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
        ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
        if (reg == nullptr) continue;
        // The setter is looked up by name in the backend's registry, since not every backend has
        // one. Where the lookup gives null, the backend is left as it is.
        auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (set_threads != nullptr) set_threads(backend, n);
    }
    return n;
}

// Concurrent first callers wait in call_once until the set-up has finished, so the value they read
// is final. A failed load is not tried again; only an exception leaving the lambda would let a
// later call repeat the set-up.
bool ensure_global_init() {
    static std::once_flag once;
    static bool cpu_ready = false;
    std::call_once(once, [] {
        // ggml's clock has to be set up before ggml_time_us is called, which the batch code does
        // for its timings.
        ggml_time_init();
        oom::watch_ggml();
        // Once per process: which instruction-set build runs every CPU graph says much about its speed.
        const ggml_cpu::Variant * cpu = ggml_cpu::ensure_loaded();
        cpu_ready = cpu != nullptr;
        if (cpu_ready) log_msg(HARKWELL_LOG_INFO, "ggml CPU backend: %s (%s)", cpu->name.c_str(), cpu->path.c_str());
        else log_msg(HARKWELL_LOG_ERROR, "ggml CPU backend: no variant could be loaded: %s", ggml_cpu::load_failure().c_str());
    });
    return cpu_ready;
}

}  // namespace harkwell

namespace harkwell::load_common {
namespace {

// Gives the log calls a printable name, since %s must not receive a null pointer.
const char * device_label(ggml_backend_dev_t device) {
    const char * name = device ? ggml_backend_dev_name(device) : nullptr;
    return name != nullptr ? name : "?";
}

// Folds an init that throws and one that returns null into the same result, so callers need to
// test only for null.
ggml_backend_t dev_init_checked(ggml_backend_dev_t device, const char * family) {
    const char * name = device_label(device);
    try {
        if (fault::dev_init_should_throw(name))
            throw std::runtime_error("HARKWELL_TEST_DEV_INIT_THROW fault injection");
        return ggml_backend_dev_init(device, nullptr);
    } catch (const std::exception & e) {
        log_msg(HARKWELL_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", family, name, e.what());
    } catch (...) {
        log_msg(HARKWELL_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", family, name);
    }
    return nullptr;
}

// Returns the first device in probe order that matches and starts, or null; the caller then owns
// the backend. BackendKind::Gpu accepts any GPU, another kind must match exactly. out_kind is
// written only on success and holds the device's own kind, for example Cuda when Gpu was asked
// for.
ggml_backend_t try_init_kind(BackendKind kind, const char * family, BackendKind & out_kind) {
    const size_t count = ggml_backend_dev_count();
    std::vector<int> types(count);
    // One entry per device in registry order, so the positions gpu_probe_order returns are also
    // ggml's device indices.
    for (size_t i = 0; i < count; ++i) types[i] = ggml_backend_dev_type(ggml_backend_dev_get(i));
    for (int index : gpu_probe_order(types)) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(index);
        const BackendKind dev_kind = classify_device(dev);
        if (kind != BackendKind::Gpu && dev_kind != kind) continue;
        ggml_backend_t backend = dev_init_checked(dev, family);
        if (backend == nullptr) continue;
        if (dev_kind == BackendKind::Metal && metal_backend_lacks_simdgroup_mm(backend, dev)) {
            // An explicit Metal request keeps the device with a warning. When any GPU will do it
            // is passed over, so a later GPU or the CPU can take the work.
            if (kind != BackendKind::Gpu) {
                log_msg(HARKWELL_LOG_WARN,
                        "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                        "transcription may be incorrect and very slow",
                        family, device_label(dev));
            } else {
                log_msg(HARKWELL_LOG_WARN,
                        "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", family,
                        device_label(dev));
                // The backend has been started but no plan holds it yet, so nothing else would
                // free it.
                safe_backend_free(backend);
                continue;
            }
        }
        log_msg(HARKWELL_LOG_INFO, "%s: using %s backend: %s", family, kind_name(dev_kind), device_label(dev));
        out_kind = dev_kind;
        return backend;
    }
    return nullptr;
}

// Accelerators are extras: one that fails to start is left out and the caller carries on without
// it.
void append_accel_backends(std::vector<ggml_backend_t> & list, const char * family) {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ggml_backend_t backend = dev_init_checked(dev, family);
        if (backend == nullptr) continue;
        log_msg(HARKWELL_LOG_INFO, "%s: using accel backend: %s", family, device_label(dev));
        list.push_back(backend);
    }
}

ggml_backend_t init_cpu(const char * family) {
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) log_msg(HARKWELL_LOG_ERROR, "%s: failed to initialize CPU backend", family);
    oom::watch_backend(cpu);
    return cpu;
}

// Both CPU requests map to Cpu. HARKWELL_BACKEND_AUTO gives Unknown, which is why init_for_device
// tests for it before it compares kinds.
BackendKind requested_kind(int request) {
    switch (request) {
    case HARKWELL_BACKEND_METAL: return BackendKind::Metal;
    case HARKWELL_BACKEND_VULKAN: return BackendKind::Vulkan;
    case HARKWELL_BACKEND_CUDA: return BackendKind::Cuda;
    case HARKWELL_BACKEND_ROCM: return BackendKind::Rocm;
    case HARKWELL_BACKEND_CPU:
    case HARKWELL_BACKEND_CPU_WITH_ACCEL: return BackendKind::Cpu;
    default: return BackendKind::Unknown;
    }
}

// The order every plan with a GPU keeps: the GPU as the primary, the accelerators, then the CPU; without a GPU
// the CPU is the primary. 0, or 8 when the CPU backend does not start.
harkwell_status gpu_accel_cpu(BackendPlan & plan, ggml_backend_t gpu, BackendKind kind, const char * family) {
    // The GPU enters the plan before the CPU is tried, so free_backends still releases it if the
    // CPU fails to start.
    if (gpu != nullptr) {
        plan.primary = gpu;
        plan.primary_kind = kind;
        plan.backends.push_back(gpu);
    }
    append_accel_backends(plan.backends, family);
    ggml_backend_t cpu = init_cpu(family);
    if (cpu == nullptr) return HARKWELL_ERR_BACKEND;
    // Relies on primary being null on entry when there is no GPU; free_backends, called first in
    // init_backends, sees to that.
    if (plan.primary == nullptr) {
        plan.primary = cpu;
        plan.primary_kind = BackendKind::Cpu;
    }
    // The CPU goes last because ggml's scheduler reads the list as priorities, highest first, and
    // expects a CPU backend at its end.
    plan.backends.push_back(cpu);
    return HARKWELL_OK;
}

// Starts exactly the device the caller chose, with no fallback to another. The checks come before
// the device is started, so a rejected call leaves the plan without backends.
harkwell_status init_for_device(int request, ggml_backend_dev_t device, const char * family, BackendPlan & plan) {
    bool registered = false;
    // The handle is only compared with the registered ones, so an unknown pointer is turned down
    // before anything reads through it.
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) registered |= ggml_backend_dev_get(i) == device;
    if (!registered) {
        log_msg(HARKWELL_LOG_ERROR, "%s: device handle is not registered with this runtime", family);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
        log_msg(HARKWELL_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", family,
                device_label(device));
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const BackendKind kind = classify_device(device);
    // AUTO takes whatever kind the device has. Otherwise the kinds must agree, so a Vulkan request
    // with a device classified as Cuda is an error.
    if (request != HARKWELL_BACKEND_AUTO && kind != requested_kind(request)) {
        log_msg(HARKWELL_LOG_ERROR, "%s: selected %s device does not match requested %s backend", family,
                kind_name(kind), kind_name(requested_kind(request)));
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    ggml_backend_t backend = dev_init_checked(device, family);
    if (backend == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s: failed to initialize selected device %s", family, device_label(device));
        return HARKWELL_ERR_BACKEND;
    }
    log_msg(HARKWELL_LOG_INFO, "%s: using selected %s device: %s", family, kind_name(kind), device_label(device));
    if (kind == BackendKind::Metal && metal_backend_lacks_simdgroup_mm(backend, device))
        log_msg(HARKWELL_LOG_WARN,
                "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                "incorrect and very slow",
                family, device_label(device));
    // The chosen device already is the CPU backend, and gpu_accel_cpu would start a second one
    // beside it. Accelerators join only if the request names them, so AUTO with a CPU device runs
    // on the CPU alone.
    if (kind == BackendKind::Cpu) {
        plan.primary = backend;
        plan.primary_kind = kind;
        if (request == HARKWELL_BACKEND_CPU_WITH_ACCEL) append_accel_backends(plan.backends, family);
        plan.backends.push_back(backend);
        return HARKWELL_OK;
    }
    return gpu_accel_cpu(plan, backend, kind, family);
}

}  // namespace

// True only when the fault override returns true and also sets hit; backend plays no part in the
// answer.
bool metal_backend_lacks_simdgroup_mm(ggml_backend * backend, ggml_backend_device * device) {
    bool hit = false;
    if (fault::metal_no_simdgroup_override(device ? ggml_backend_dev_name(device) : nullptr, hit) && hit)
        return true;
    // This build registers no Metal backend, so no backend here can lack the Apple7 family.
    (void)backend;
    return false;
}

harkwell_status init_backends(int request, ggml_backend_device * device, const char * family, BackendPlan & plan) {
    ensure_global_init();  // the CPU backend is a module loaded on first use
    plan.free_backends();
    // A request out of range is stored as 0, so plan.request stays within 0 to 6 even though the
    // call fails just below.
    plan.request = (request >= 0 && request < 7) ? request : 0;
    plan.primary_kind = BackendKind::Unknown;
    if (request < 0 || request >= 7) {
        log_msg(HARKWELL_LOG_ERROR, "%s: invalid harkwell_backend_request value %d", family, request);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    if (device != nullptr) return init_for_device(request, device, family, plan);

    switch (request) {
    case HARKWELL_BACKEND_AUTO: {
        BackendKind kind = BackendKind::Unknown;
        ggml_backend_t gpu = try_init_kind(BackendKind::Gpu, family, kind);
        // gpu may be null here. The CPU then becomes the primary and kind, still Unknown, is not
        // used.
        return gpu_accel_cpu(plan, gpu, kind, family);
    }
    case HARKWELL_BACKEND_CPU:
    case HARKWELL_BACKEND_CPU_WITH_ACCEL: {
        ggml_backend_t cpu = init_cpu(family);
        if (cpu == nullptr) return HARKWELL_ERR_BACKEND;
        log_msg(HARKWELL_LOG_INFO, "%s: using cpu backend (%s)", family,
                request == HARKWELL_BACKEND_CPU ? "strict" : "with accel");
        plan.primary = cpu;
        plan.primary_kind = BackendKind::Cpu;
        if (request == HARKWELL_BACKEND_CPU_WITH_ACCEL) append_accel_backends(plan.backends, family);
        plan.backends.push_back(cpu);
        return HARKWELL_OK;
    }
    default: {
        const BackendKind want = requested_kind(request);
        BackendKind kind = BackendKind::Unknown;
        ggml_backend_t gpu = try_init_kind(want, family, kind);
        // Unlike AUTO, a request for a named GPU kind does not fall back to the CPU.
        if (gpu == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "%s: %s backend requested but not available", family, kind_name(want));
            return HARKWELL_ERR_BACKEND;
        }
        return gpu_accel_cpu(plan, gpu, kind, family);
    }
    }
}

}  // namespace harkwell::load_common
