#pragma once
// Compute devices as the library reports them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harkwell_cpp/error.h"

struct ggml_backend_device;

namespace harkwell_cpp::backend {

enum class DeviceType { Cpu = 0, Gpu = 1, IntegratedGpu = 2, Accelerator = 3, Other = 4 };

struct Device {
    std::string name;
    std::string description;
    std::string kind;  // "cpu", "metal", ...
    std::optional<std::string> device_id;
    uint64_t memory_total = 0;
    uint64_t memory_free = 0;
    DeviceType type = DeviceType::Other;
    ggml_backend_device * handle = nullptr;
    int32_t index = 0;
};

// Once, before the first load.
error::Result<void> init_backends_default();
// Devices whose handle or info could not be read are left out.
std::vector<Device> devices();

}  // namespace harkwell_cpp::backend
