// The load entry: legacy Whisper files by their magic, everything else as GGUF through the table.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/arch.h"
#include "core/backend.h"
#include "core/contain.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/model_file.h"

namespace harkwell {

namespace {

// Without a loader, the format's check runs first if there is one, so its own error for a bad file
// takes precedence over the message that this build has no such family.
harkwell_status load_legacy(const LegacyFormat & format, const char * path, const harkwell_model_load_params * params,
                            harkwell_model ** out) {
    if (format.load != nullptr) return format.load(path, params, out);
    if (format.check != nullptr) {
        if (harkwell_status s = format.check(path); s != HARKWELL_OK) return s;
    }
    log_msg(HARKWELL_LOG_ERROR, "harkwell_model_load_file: %s is a legacy %s model, but this build has no %s family", path,
            format.arch, format.arch);
    return HARKWELL_ERR_NOT_IMPLEMENTED;
}

}  // namespace

// Null and nameless entries are skipped, the comparison is case-sensitive, and the first match
// wins.
const ArchOps * find_arch(const char * name, std::span<const ArchOps * const> table) {
    if (name == nullptr) return nullptr;
    for (const ArchOps * ops : table)
        if (ops != nullptr && ops->name != nullptr && std::strcmp(ops->name, name) == 0) return ops;
    return nullptr;
}

const ArchOps * find_arch(const char * name) { return find_arch(name, arch_table()); }

// Loads through the tables passed in, so the caller decides which families and legacy formats are
// known. Once `out` itself is accepted, a failed load leaves *out null.
harkwell_status load_model_file(const char * path, const harkwell_model_load_params * params,
                                harkwell_model ** out, std::span<const ArchOps * const> table,
                                std::span<const LegacyFormat> legacy) {
    ensure_global_init();
    if (out == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;

    harkwell_model_load_params defaults;
    harkwell_model_load_params_init(&defaults);
    if (params == nullptr) params = &defaults;
    // The size reported by the caller is tested before `backend` is read from the struct.
    if (params->struct_size < 24) return HARKWELL_ERR_STRUCT_SIZE;
    // The unsigned cast lets one comparison refuse both sides of the range: -1 becomes 4294967295.
    if (static_cast<uint32_t>(params->backend) >= 7) {
        log_msg(HARKWELL_LOG_ERROR, "harkwell_model_load_file: invalid backend request %d", params->backend);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }

    const harkwell_status status = contained("harkwell_model_load_file", [&]() -> harkwell_status {
        std::error_code ec;
        // The error_code overload reports failures without throwing. Only a missing file is
        // settled here; other outcomes go on to open_model_file.
        const auto st = std::filesystem::status(path, ec);
        if (st.type() == std::filesystem::file_type::not_found) return HARKWELL_ERR_FILE_NOT_FOUND;

        uint32_t magic = 0;
        {
            // The inner block ends the life of this handle before a loader opens the path again.
            FilePtr in;
            uint64_t size = 0;
            switch (open_model_file(path, in, size)) {
            case FileOpen::Ok: break;
            case FileOpen::Missing: return HARKWELL_ERR_FILE_NOT_FOUND;
            case FileOpen::NotRegular:
                // A FIFO would block the load until some writer appeared; a device would never end.
                log_msg(HARKWELL_LOG_ERROR, "harkwell_model_load_file: %s is not a regular file", path);
                return HARKWELL_ERR_GGUF_LOAD;
            case FileOpen::Failed: return HARKWELL_ERR_GGUF_LOAD;
            }
            unsigned char b[4];
            if (std::fread(b, 1, 4, in.get()) < 4) {
                log_msg(HARKWELL_LOG_ERROR, "harkwell_model_load_file: short read on file magic for %s", path);
                return HARKWELL_ERR_GGUF_LOAD;
            }
            // Assembled byte by byte, lowest first, so the result does not depend on the host's
            // byte order: the bytes of "GGUF" give 0x46554747.
            magic = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        }
        // A matching magic is final: if the legacy load fails, the file is not tried as GGUF.
        for (const LegacyFormat & format : legacy)
            if (magic == format.magic) return load_legacy(format, path, params, out);

        Loader loader;
        if (harkwell_status s = loader.open(path); s != HARKWELL_OK) return s;
        const ArchOps * ops = find_arch(loader.arch.c_str(), table);
        // An architecture missing from the table and one listed without a load function get
        // different statuses.
        if (ops == nullptr) return HARKWELL_ERR_UNSUPPORTED_ARCH;
        if (ops->load == nullptr) return HARKWELL_ERR_NOT_IMPLEMENTED;
        if (harkwell_status s = ops->load(loader, params, out); s != HARKWELL_OK) return s;
        // Done after the family's load because the model exists only then; a load that succeeds
        // without setting *out is tolerated.
        if (*out != nullptr) (*out)->kv = loader.string_kvs;
        return HARKWELL_OK;
    });
    // A family may fail after storing a partly built model, so it is deleted here and the caller
    // has nothing to free after an error.
    if (status != HARKWELL_OK && *out != nullptr) {
        delete *out;
        *out = nullptr;
    }
    return status;
}

}  // namespace harkwell

// The C entry point, which supplies the built-in architecture and legacy tables.
extern "C" harkwell_status harkwell_model_load_file(const char * path, const harkwell_model_load_params * params,
                                                    harkwell_model ** out) {
    return harkwell::load_model_file(path, params, out, harkwell::arch_table(), harkwell::legacy_formats());
}
