// Stream records: the extension lookup and the size-respecting update writer.
#include "core/stream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/model.h"

namespace harkwell {

harkwell_status stream_params_ext(const harkwell_stream_params * params, const void ** ext) {
    // A failed call still leaves *ext null once the out-pointer itself is valid, so no stale
    // extension is picked up.
    if (ext == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    *ext = nullptr;
    if (params == nullptr) return HARKWELL_OK;
    if (params->struct_size < sizeof(harkwell_stream_params)) return HARKWELL_ERR_STRUCT_SIZE;
    *ext = params->ext;
    return HARKWELL_OK;
}

void write_stream_update(harkwell_stream_update * out, const harkwell_stream_update & value) {
    if (out == nullptr) return;
    constexpr size_t first = offsetof(harkwell_stream_update, changed);
    // The smaller size bounds the copy, so a caller with a longer record does not make memcpy read
    // past `value`.
    const size_t end = static_cast<size_t>(std::min<uint64_t>(out->struct_size, sizeof(harkwell_stream_update)));
    // Also guards the subtraction below: a struct_size of 0 gives end 0, and end - first would
    // wrap to a huge size_t.
    if (end <= first) return;
    std::memcpy(reinterpret_cast<unsigned char *>(out) + first, reinterpret_cast<const unsigned char *>(&value) + first,
                end - first);
}

harkwell_stream_update stream_update_of(const harkwell_session & session, bool changed) {
    harkwell_stream_update u{};
    u.struct_size = sizeof u;
    u.changed = changed ? 1 : 0;
    u.revision = static_cast<int32_t>(session.stream_revision);
    u.audio_ms = session.stream_audio_us / 1000;
    u.committed_ms = session.stream_committed_us / 1000;
    // Truncated from the microsecond difference, so the three need not add up: 2000 us received
    // and 1999 us committed give 2, 1 and 0 ms.
    u.pending_ms = (session.stream_audio_us - session.stream_committed_us) / 1000;
    return u;
}

void report_stream_update(harkwell_session & session, bool changed, harkwell_stream_update * out) {
    session.replace_nul_bytes();
    write_stream_update(out, stream_update_of(session, changed));
}

}  // namespace harkwell
