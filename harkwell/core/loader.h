#pragma once
// GGUF metadata of one load and the key/value readers every family uses. The readers check the value
// type before touching it (ggml's getters abort on a wrong type), so a damaged file gives a status.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harkwell.h"

struct gguf_context;

namespace harkwell {

// Lives for one load call.
class Loader {
public:
    Loader() = default;
    ~Loader();
    Loader(const Loader &) = delete;
    Loader & operator=(const Loader &) = delete;

    // Opens the metadata (no tensor data): 1 null path, 3 missing, 4 not GGUF / no string
    // general.architecture / stt.variant not a string.
    harkwell_status open(const char * path);

    std::string path;
    std::string arch;
    std::string variant;  // empty when the file has none
    std::map<std::string, std::string> string_kvs;  // every string-typed key, first occurrence wins
    gguf_context * gguf = nullptr;
};

enum class KvResult : int { Absent = 0, Read = 1, WrongType = 2 };

// Plain readers: the output is written only on Read.
KvResult read_string_kv(const gguf_context * ctx, const char * key, std::string & out);
KvResult read_uint32_kv(const gguf_context * ctx, const char * key, uint32_t & out);
KvResult read_float32_kv(const gguf_context * ctx, const char * key, float & out);
KvResult read_token_id_kv(const gguf_context * ctx, const char * key, int32_t & out);  // i32, or u32
KvResult read_string_array_kv(const gguf_context * ctx, const char * key, std::vector<std::string> & out);
KvResult read_int32_array_kv(const gguf_context * ctx, const char * key, std::vector<int32_t> & out);

// What a float hyper-parameter must be for the graph to take it: every one finite (NaN and infinity reach
// ggml's asserts or poison every output); epsilons, bases and rates also above zero. `Family`: the family's
// own check, with its own message, already refuses every value outside what its graph takes.
enum class FloatRange : int { Finite = 0, Positive = 1, NonNegative = 2, Family = 3 };

// 0, or 4 after "<family>: KV \"<key>\" = <value> is out of range (must be ...)".
harkwell_status check_f32_kv(const char * key, const char * family, float value, FloatRange range);

// Checked readers: 0, or 4 after logging "<family>: required KV ..." / "optional KV ... has wrong type".
harkwell_status read_required_u32_kv(const gguf_context * ctx, const char * key, const char * family,
                                     uint32_t & out);
// The value also passes check_f32_kv.
harkwell_status read_required_f32_kv(const gguf_context * ctx, const char * key, const char * family,
                                     float & out, FloatRange range = FloatRange::Finite);
harkwell_status read_required_string_kv(const gguf_context * ctx, const char * key, const char * family,
                                        std::string & out);
harkwell_status read_optional_bool_kv(const gguf_context * ctx, const char * key, const char * family,
                                      bool & out, bool fallback);
harkwell_status read_optional_string_kv(const gguf_context * ctx, const char * key, const char * family,
                                        std::string & out, const std::string & fallback);
harkwell_status read_optional_int32_kv(const gguf_context * ctx, const char * key, const char * family,
                                       int32_t & out, int32_t fallback);

// stt.capability.{translate,lang_detect,streaming}: present keys must be bool (else 4, no message).
harkwell_status read_capability_kv(const gguf_context * ctx, harkwell_capabilities & caps);
// general.languages, stt.translation.target_languages, stt.translation.pairs ("src>dst").
harkwell_status read_languages_kv(const gguf_context * ctx, harkwell_model & model);

}  // namespace harkwell
