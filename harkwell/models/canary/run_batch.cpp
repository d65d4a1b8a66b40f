// Canary batch run: one by one through run() on CPU-like backends (or with one utterance, flash off or dumps
// on), else the lock-step batched decode of core.
#include "models/canary/canary.h"

namespace harkwell::canary {

namespace {

CanarySession * checked(harkwell_session * session, const float * const * pcm, const int32_t * n_samples, int32_t n) {
    if (n <= 0 || n_samples == nullptr || pcm == nullptr || session == nullptr) return nullptr;
    auto * s = dynamic_cast<CanarySession *>(session);
    auto * m = s != nullptr ? dynamic_cast<const CanaryModel *>(s->model) : nullptr;
    if (m == nullptr || m->weights.plan.backends.empty() || !m->mel) return nullptr;
    return s;
}

}  // namespace

harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * n_samples, int32_t n,
                          const harkwell_run_params * params) {
    CanarySession * s = checked(session, pcm, n_samples, n);
    if (s == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    return encdec::run_batch(run_family(static_cast<const CanaryModel &>(*s->model)), *s, pcm, n_samples, n, params);
}

harkwell_status run_batch_lockstep(harkwell_session * session, const float * const * pcm, const int32_t * n_samples,
                                   int32_t n, const harkwell_run_params * params) {
    CanarySession * s = checked(session, pcm, n_samples, n);
    if (s == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    return encdec::run_batch_lockstep(run_family(static_cast<const CanaryModel &>(*s->model)), *s, pcm, n_samples, n,
                                      params);
}

}  // namespace harkwell::canary
