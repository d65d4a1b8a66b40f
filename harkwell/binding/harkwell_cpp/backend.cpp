/*
 * Starts the library's compute backends and lists its devices as owned values, with failures to
 * start reported through the binding's error type.
 */
#include "harkwell_cpp/backend.h"

#include "harkwell.h"
#include "harkwell_cpp/text.h"

namespace harkwell_cpp::backend {

error::Result<void> init_backends_default() {
    if (const harkwell_status s = harkwell_init_backends_default(); s != HARKWELL_OK)
        return std::unexpected(error::error_for_status(s, "init_backends_default"));
    return {};
}

std::vector<Device> devices() {
    std::vector<Device> list;
    const int32_t count = harkwell_device_count();
    for (int32_t i = 0; i < count; ++i) {
        harkwell_device handle = harkwell_device_get(i);
        if (handle == nullptr) continue;
        harkwell_device_info info;
        harkwell_device_info_init(&info);
        if (harkwell_device_get_info(handle, &info) != HARKWELL_OK) continue;
        Device d;
        d.name = text::from_c(info.name);
        d.description = text::from_c(info.description);
        d.kind = text::from_c(info.kind);
        // A null or empty id leaves the optional unset, so callers need not test for an empty
        // string.
        if (info.device_id != nullptr && *info.device_id != '\0') d.device_id = text::from_c(info.device_id);
        d.memory_total = info.memory_total;
        d.memory_free = info.memory_free;
        // The range is checked before the cast, so a type such as 7 becomes Other instead of an
        // unnamed enumerator.
        d.type = (info.type >= 0 && info.type <= 3) ? static_cast<DeviceType>(info.type) : DeviceType::Other;
        d.handle = handle;
        // This is the library's index, not the position in the list: if device 0 is skipped, the
        // first entry has index 1.
        d.index = i;
        list.push_back(std::move(d));
    }
    return list;
}

}  // namespace harkwell_cpp::backend
