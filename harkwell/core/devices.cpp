// Exported device enumeration and the one-time global initialisation.
#include <cstring>

#include "core/backend.h"
#include "core/contain.h"
#include "ggml-backend.h"

extern "C" {

harkwell_status harkwell_init_backends_default(void) {
    return harkwell::contained("harkwell_init_backends_default", [] {
        return harkwell::ensure_global_init() ? HARKWELL_OK : HARKWELL_ERR_BACKEND;
    });
}

int32_t harkwell_device_count(void) {
    return harkwell::contained_value<int32_t>("harkwell_device_count", 0, [] {
        // The result is ignored here, so a failed initialisation still reports whatever devices
        // ggml has registered.
        harkwell::ensure_global_init();
        return static_cast<int32_t>(ggml_backend_dev_count());
    });
}

harkwell_device harkwell_device_get(int32_t index) {
    return harkwell::contained_value<harkwell_device>("harkwell_device_get", nullptr, [&]() -> harkwell_device {
        harkwell::ensure_global_init();
        // The sign is tested before the cast, since a negative index would turn into a huge
        // size_t. A null handle therefore means either an index out of range or a caught
        // exception.
        if (index < 0 || static_cast<size_t>(index) >= ggml_backend_dev_count()) return nullptr;
        return ggml_backend_dev_get(static_cast<size_t>(index));
    });
}

harkwell_status harkwell_device_get_info(harkwell_device device, harkwell_device_info * info) {
    // info must be checked before its struct_size is read. The caller sets that field beforehand,
    // as it bounds how much is written back.
    if (info == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (info->struct_size < 32) return HARKWELL_ERR_STRUCT_SIZE;
    if (device == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    return harkwell::contained("harkwell_device_get_info", [&]() -> harkwell_status {
        harkwell::ensure_global_init();
        bool registered = false;
        // The handle is only compared with the registered devices until it matches one, so an
        // unknown pointer is never passed on to ggml.
        for (size_t i = 0; i < ggml_backend_dev_count(); ++i) registered |= ggml_backend_dev_get(i) == device;
        if (!registered) return HARKWELL_ERR_INVALID_ARGUMENT;
        ggml_backend_dev_props props;
        // Whatever the backend does not fill in stays zero or null, and the fallbacks below rely
        // on that.
        std::memset(&props, 0, sizeof props);
        ggml_backend_dev_get_props(device, &props);
        harkwell_device_info r{};
        // The copy at the end overwrites the caller's struct_size too, so its own value is carried
        // over.
        r.struct_size = info->struct_size;
        r.kind = harkwell::kind_name(harkwell::classify_device(device));
        // Device texts are owned by ggml's registry and live for the process.
        const char * name = ggml_backend_dev_name(device);
        // Falls back from the device's name to the one in its properties, then to the kind, so an
        // empty name is replaced at each step.
        if (name == nullptr || *name == '\0') name = props.name;
        if (name == nullptr || *name == '\0') name = r.kind;
        r.name = name;
        const char * desc = ggml_backend_dev_description(device);
        if (desc == nullptr || *desc == '\0') desc = props.description;
        r.description = desc != nullptr ? desc : "";
        r.device_id = props.device_id;
        r.memory_total = props.memory_total;
        r.memory_free = props.memory_free;
        const int type = static_cast<int>(props.type);
        // Type values outside 0 to 3 are reported as a GPU.
        r.type = (type >= 0 && type <= 3) ? type : HARKWELL_DEVICE_GPU;
        // Copies the smaller of the two sizes: a caller with a 40-byte struct gets the first 40
        // bytes, and one with a larger struct keeps its own tail unchanged.
        std::memcpy(static_cast<void *>(info), &r, info->struct_size < sizeof r ? info->struct_size : sizeof r);
        return HARKWELL_OK;
    });
}

}  // extern "C"
