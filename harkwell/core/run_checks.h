#pragma once
// The family-independent parts of a run, exposed for the family code paths that run without the entry
// (batches, streams).
#include "harkwell.h"

namespace harkwell {

harkwell_status validate_run_params_common(const harkwell_session * session, const harkwell_run_params * params);
// Warns (level 2) about pnc/itn/diarize requests the model cannot honour; never fails.
void warn_unsupported_advisory(const harkwell_model * model, const harkwell_run_params * params);
harkwell_status run_one_inner(harkwell_session * session, const float * samples, int32_t n,
                              const harkwell_run_params * params, bool & scratch_used);

}  // namespace harkwell
