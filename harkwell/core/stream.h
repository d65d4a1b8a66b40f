#pragma once
// The stream records of the exported header as the streaming families use them: the stream extension of
// a stream's parameters and the update that every feed and finalize reports from the session's stream
// members (model.h).
#include "harkwell.h"

struct harkwell_session;

namespace harkwell {

// The extension in slot 1 of `params`: 0 with *ext set (NULL params: no extension), 14 when the record is
// shorter than its 16 bytes, 1 for a NULL `ext` out-pointer.
harkwell_status stream_params_ext(const harkwell_stream_params * params, const void ** ext);

// Writes `value` into the caller's record: nothing for NULL, never struct_size itself, and no byte at or past
// the caller's struct_size (an older, shorter record stays intact).
void write_stream_update(harkwell_stream_update * out, const harkwell_stream_update & value);

// The update of the session's stream members: revision, audio received, audio committed and the rest as
// pending, microseconds truncated to milliseconds.
harkwell_stream_update stream_update_of(const harkwell_session & session, bool changed);

// The session's texts through replace_nul_bytes, then write_stream_update(out, stream_update_of(session,
// changed)).
void report_stream_update(harkwell_session & session, bool changed, harkwell_stream_update * out);

}  // namespace harkwell
