#pragma once
// The architecture table. Each family defines one constant `ArchOps` named `arch` in its own namespace
// (harkwell::<family>::arch) and gets one row in registry.cpp. Slots a family lacks stay null.
#include <cstdint>
#include <span>

#include "core/contain.h"
#include "harkwell.h"

namespace harkwell {
class Loader;

// The slots that no exported entry wraps (batches and streams are reached from family code and tests): each is
// put in its table as contained_op<slot name, &function>, so what it throws becomes a status as at the entries
// (out of memory 7, anything else 8) instead of std::terminate.
namespace op_name {
inline constexpr char run_batch[] = "run_batch";
inline constexpr char stream_validate[] = "stream_validate";
inline constexpr char stream_begin[] = "stream_begin";
inline constexpr char stream_feed[] = "stream_feed";
inline constexpr char stream_finalize[] = "stream_finalize";
inline constexpr char stream_reset[] = "stream_reset";
}  // namespace op_name

template <const char * Name, auto Fn, class... Args> harkwell_status contained_call(Args... args) {
    return contained(Name, [&] { return Fn(args...); });
}
template <const char * Name, auto Fn, class... Args>
constexpr auto contained_ptr(harkwell_status (*)(Args...)) -> harkwell_status (*)(Args...) {
    return &contained_call<Name, Fn, Args...>;
}
template <const char * Name, auto Fn> inline constexpr auto contained_op = contained_ptr<Name, Fn>(Fn);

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

// A legacy model file format, recognised by the first four bytes of the file read as a little-endian u32 and
// claimed by one family. The family's reader fills `load` in its row of registry.cpp; while the row has none,
// the load entry runs `check` (a damaged file reports its fault) and answers "not implemented".
struct LegacyFormat {
    uint32_t magic = 0;
    const char * arch = nullptr;  // the family that reads it
    harkwell_status (*load)(const char * path, const harkwell_model_load_params * params,
                            harkwell_model ** out) = nullptr;
    harkwell_status (*check)(const char * path) = nullptr;
};

// The 18 exported architectures, in lookup order.
std::span<const ArchOps * const> arch_table();
// The legacy formats of the exported table.
std::span<const LegacyFormat> legacy_formats();
// Exact name match over `table` (the exported table by default); null when absent.
const ArchOps * find_arch(const char * name);
const ArchOps * find_arch(const char * name, std::span<const ArchOps * const> table);

// The load entry over given tables, so tests can load through an architecture or a legacy reader that the
// exported tables do not hold. harkwell_model_load_file is this with arch_table() and legacy_formats().
harkwell_status load_model_file(const char * path, const harkwell_model_load_params * params,
                                harkwell_model ** out, std::span<const ArchOps * const> table,
                                std::span<const LegacyFormat> legacy = legacy_formats());

}  // namespace harkwell
