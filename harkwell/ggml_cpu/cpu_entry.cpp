// The CPU backend's direct entry points of ggml-cpu.h that callers here use, served by the variant
// module that was loaded: with the backend in modules nothing else defines them.
#include <cstring>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml_cpu/cpu_variants.h"

extern "C" {

// The load must come first, since the loop can only find a CPU device once a module is registered;
// the first device of CPU type supplies the registration.
ggml_backend_reg_t ggml_backend_cpu_reg(void) {
    if (harkwell::ggml_cpu::ensure_loaded() == nullptr) return nullptr;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) return ggml_backend_dev_backend_reg(dev);
    }
    return nullptr;
}

ggml_backend_t ggml_backend_cpu_init(void) {
    if (harkwell::ggml_cpu::ensure_loaded() == nullptr) return nullptr;
    return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
}

// Judges by device type, not by module, and loads nothing; a null backend gives false.
bool ggml_backend_is_cpu(ggml_backend_t backend) {
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

// Takes the setter from the backend's own registration, so the call reaches the module that made
// this backend even when another variant is the active one. A null backend, or a registration
// without the setter, leaves everything unchanged.
void ggml_backend_cpu_set_n_threads(ggml_backend_t backend, int n_threads) {
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) return;
    auto set = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set != nullptr) set(backend, n_threads);
}

const struct ggml_type_traits_cpu * ggml_get_type_traits_cpu(enum ggml_type type) {
    using Fn = const ggml_type_traits_cpu * (*)(ggml_type);
    // Looked up once, on the first call, which may load the module; a null result is kept too, so
    // every later call then returns null.
    static const auto fn = reinterpret_cast<Fn>(harkwell::ggml_cpu::active_symbol("ggml_get_type_traits_cpu"));
    return fn != nullptr ? fn(type) : nullptr;
}

}  // extern "C"
