#pragma once
// The architecture table. Each family defines one constant `ArchOps` named `arch` in its own namespace
// (harkwell::<family>::arch) and gets one row in registry.cpp. Slots a family lacks stay null.
#include <cstdint>
#include <span>

#include "harkwell.h"

struct harkwell_stream_params;  // defined by the streaming families
struct harkwell_stream_update;

namespace harkwell {
class Loader;

struct ArchOps {
    const char * name = nullptr;  // matched exactly against general.architecture
    harkwell_status (*load)(Loader & loader, const harkwell_model_load_params * params,
                            harkwell_model ** out) = nullptr;
    harkwell_status (*init_context)(harkwell_model * model, const harkwell_session_params * params,
                                    harkwell_session ** out) = nullptr;
    harkwell_status (*run)(harkwell_session * session, const float * samples, int32_t n,
                           const harkwell_run_params * params) = nullptr;
    harkwell_status (*run_batch)(harkwell_session * session, const float * const * samples,
                                 const int32_t * counts, int32_t n_utterances,
                                 const harkwell_run_params * params) = nullptr;
    harkwell_status (*stream_validate)(harkwell_session * session, const harkwell_run_params * params,
                                       const harkwell_stream_params * stream) = nullptr;
    harkwell_status (*stream_begin)(harkwell_session * session, const harkwell_run_params * params,
                                    const harkwell_stream_params * stream) = nullptr;
    harkwell_status (*stream_feed)(harkwell_session * session, const float * samples, int32_t n,
                                   harkwell_stream_update * update) = nullptr;
    harkwell_status (*stream_finalize)(harkwell_session * session, harkwell_stream_update * update) = nullptr;
    harkwell_status (*stream_reset)(harkwell_session * session) = nullptr;
    bool (*accepts_ext_kind)(const harkwell_model * model, harkwell_ext_slot slot, uint32_t kind) = nullptr;
    harkwell_status (*run_validate)(harkwell_session * session, const harkwell_run_params * params) = nullptr;
};

// The 18 exported architectures, in lookup order.
std::span<const ArchOps * const> arch_table();
// Exact name match over `table` (the exported table by default); null when absent.
const ArchOps * find_arch(const char * name);
const ArchOps * find_arch(const char * name, std::span<const ArchOps * const> table);

// The load entry over a given table, so tests can load through an architecture that the exported table
// does not hold. harkwell_model_load_file is this with arch_table().
harkwell_status load_model_file(const char * path, const harkwell_model_load_params * params,
                                harkwell_model ** out, std::span<const ArchOps * const> table);

}  // namespace harkwell

namespace harkwell::whisper {
// Loader of legacy Whisper files (magic 0x67676D6C), provided by the Whisper family.
harkwell_status load_from_bin(const char * path, const harkwell_model_load_params * params,
                              harkwell_model ** out);
}  // namespace harkwell::whisper
