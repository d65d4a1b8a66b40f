// Values in a family's kit model that the graph cannot take: float hyper-parameters that are not finite or
// not in range, integer-typed token tables, and front-end sizes that the front end would allocate from
// without bound. Each file must be refused at load with status 4 and a line naming the key or tensor; none may
// load and then abort in the first run.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml.h"
#include "gguf.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::hostile_values_test {
namespace {

using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

struct Kit {
    const char * dir;
    const char * file;
    const char * label;  // the prefix of the family's log lines
};

constexpr Kit kQwen3{"qwen3_asr", "tiny.gguf", "qwen3_asr"};
constexpr Kit kFunAsr{"funasr_nano", "tiny_f32.gguf", "funasr_nano"};
constexpr Kit kMoss{"moss", "tiny_f32.gguf", "moss"};
constexpr Kit kVoxtral{"voxtral", "tiny_f32.gguf", "voxtral"};
constexpr Kit kVoxtralRt{"voxtral_realtime", "tiny_f32.gguf", "voxtral_realtime"};
constexpr Kit kGranite{"granite_speech", "tiny_f32.gguf", "granite"};
constexpr Kit kGraniteNar{"granite_speech_nar", "tiny_f32.gguf", "granite_nar"};
constexpr Kit kCanaryQwen{"canary_qwen", "tiny.gguf", "canary_qwen"};
constexpr Kit kWhisper{"whisper", "tiny_f32.gguf", "whisper"};
constexpr Kit kSenseVoice{"sensevoice", "tiny_f32.gguf", "sensevoice"};
constexpr Kit kGigaam{"gigaam", "tiny_ctc_f32.gguf", "gigaam"};
constexpr Kit kParakeet{"parakeet", "tiny_ctc.gguf", "parakeet"};
constexpr Kit kMedAsr{"medasr", "tiny_f32.gguf", "medasr"};
constexpr Kit kSortformer{"sortformer", "tiny_f32.gguf", "sortformer"};
constexpr Kit kCanary{"canary", "tiny_f32.gguf", "canary"};
constexpr Kit kCohere{"cohere", "tiny_f32.gguf", "cohere"};
constexpr Kit kMoonshine{"moonshine", "tiny_f32.gguf", "moonshine"};
constexpr Kit kMoonshineStreaming{"moonshine_streaming", "tiny_f32.gguf", "moonshine_streaming"};

std::string kit_path(const Kit & k) { return kit_dir(k.dir) + "/" + k.file; }

// The kit model with `edit` applied, written under a name of its own.
template <class Edit>
std::string edited(const Kit & k, const std::string & name, const Edit & edit) {
    return edited_copy(kit_path(k), std::string("hostile_") + k.dir + "_" + name, edit);
}

// Loads `path`, expecting status 4 and no model; the log of the attempt.
void expect_refused(const std::string & path, LogCapture & log) {
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << path << "\n" << log.dump();
    EXPECT_EQ(m, nullptr);
    harkwell_model_free(m);
}

std::string case_name(std::string s) {
    for (char & c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

// ---- float hyper-parameters -------------------------------------------------------------------------

struct FloatKey {
    Kit kit;
    const char * key;
    bool positive;  // an epsilon, base or rate: 0 and negatives are refused too
};

constexpr float kInf = std::numeric_limits<float>::infinity();

const FloatKey kFloatKeys[] = {
    // The audio-LLM group: norm epsilons reach ggml's asserts, bases and rates divide or raise.
    {kQwen3, "stt.qwen3_asr.decoder.rms_norm_eps", true},
    {kQwen3, "stt.qwen3_asr.decoder.rope_theta", true},
    {kFunAsr, "stt.funasr_nano.decoder.rms_norm_eps", true},
    {kFunAsr, "stt.funasr_nano.adaptor.layer_norm_eps", true},
    {kMoss, "stt.moss.decoder.rms_norm_eps", true},
    {kMoss, "stt.moss.audio_tokens_per_second", true},
    {kVoxtral, "stt.voxtral.decoder.rms_norm_eps", true},
    {kVoxtralRt, "stt.voxtral_realtime.encoder.rms_norm_eps", true},
    {kVoxtralRt, "stt.voxtral_realtime.decoder.rms_norm_eps", true},
    {kVoxtralRt, "stt.voxtral_realtime.time.embed_theta", true},
    {kGranite, "stt.granite.decoder.rms_norm_eps", true},
    {kGranite, "stt.granite.projector.layer_norm_eps", true},
    {kGraniteNar, "stt.granite_nar.text.rms_norm_eps", true},
    {kGraniteNar, "stt.granite_nar.projector.layernorm_eps", true},
    {kCanaryQwen, "stt.canary_qwen.decoder.rms_norm_eps", true},
    // The other families: every float finite.
    {kMedAsr, "stt.medasr.encoder.layer_norm_eps", true},
    {kMedAsr, "stt.medasr.encoder.ff_residual_w1", false},
    {kMoonshine, "stt.moonshine.rope_theta", true},
    {kMoonshineStreaming, "stt.moonshine_streaming.encoder.frame_ms", true},
    {kGranite, "stt.granite.decoder.residual_multiplier", false},
    {kWhisper, "stt.frontend.pre_emphasis", false},
    {kSenseVoice, "stt.frontend.dither", false},
    {kGigaam, "stt.frontend.log_clamp_max", false},
    {kParakeet, "stt.frontend.pre_emphasis", false},
    {kSortformer, "stt.frontend.pre_emphasis", false},
    {kCanary, "stt.frontend.pre_emphasis", false},
    {kCohere, "stt.frontend.pre_emphasis", false},
};

struct FloatCase {
    FloatKey key;
    float value;
    const char * value_name;
};

std::vector<FloatCase> float_cases() {
    std::vector<FloatCase> out;
    for (const FloatKey & k : kFloatKeys) {
        out.push_back({k, std::nanf(""), "nan"});
        out.push_back({k, kInf, "inf"});
        out.push_back({k, -kInf, "minus_inf"});
        if (!k.positive) continue;
        out.push_back({k, 0.0f, "zero"});
        out.push_back({k, -1e-6f, "negative"});
    }
    return out;
}

class FloatHyperParameter : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatHyperParameter, OutOfRangeValueIsRefusedNamingTheKey) {
    const FloatCase & c = GetParam();
    const std::string path = edited(c.key.kit, case_name(std::string(c.key.key) + "_" + c.value_name),
                                    [&](GgufEdit & e) { e.f32(c.key.key, c.value); });
    LogCapture log;
    expect_refused(path, log);
    EXPECT_TRUE(log.has(std::string(c.key.kit.label) + ": KV \"" + c.key.key + "\" = ")) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Load, FloatHyperParameter, ::testing::ValuesIn(float_cases()), [](const auto & info) {
    return case_name(std::string(info.param.key.kit.dir) + "_" + info.param.key.key + "_" + info.param.value_name);
});

// ---- integer-typed token tables ---------------------------------------------------------------------

// ne0, ne1 of a tensor of the kit model.
std::vector<int64_t> extents_of(const Kit & k, const char * name) {
    ggml_context * ctx = nullptr;
    gguf_init_params p{true, &ctx};
    gguf_context * g = gguf_init_from_file(kit_path(k).c_str(), p);
    std::vector<int64_t> ne;
    if (const ggml_tensor * t = ctx != nullptr ? ggml_get_tensor(ctx, name) : nullptr) ne = {t->ne[0], t->ne[1]};
    gguf_free(g);
    ggml_free(ctx);
    return ne;
}

struct TableCase {
    Kit kit;
    ggml_type type;
};

std::vector<TableCase> table_cases() {
    std::vector<TableCase> out;
    for (const Kit & k : {kQwen3, kFunAsr, kMoss, kVoxtral, kVoxtralRt, kGranite, kGraniteNar, kCanaryQwen})
        for (ggml_type t : {GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32, GGML_TYPE_I64}) out.push_back({k, t});
    return out;
}

class IntegerTokenTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(IntegerTokenTable, IsRefusedAtLoad) {
    const TableCase & c = GetParam();
    constexpr const char * kTable = "dec.token_embd.weight";
    const std::vector<int64_t> ne = extents_of(c.kit, kTable);
    ASSERT_EQ(ne.size(), 2u) << c.kit.dir;
    const std::string path = edited(c.kit, ggml_type_name(c.type), [&](GgufEdit & e) { e.replace(kTable, c.type, ne); });
    LogCapture log;
    expect_refused(path, log);
    EXPECT_TRUE(log.has(std::string("\"") + kTable + "\" type mismatch")) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Load, IntegerTokenTable, ::testing::ValuesIn(table_cases()), [](const auto & info) {
    return std::string(info.param.kit.dir) + "_" + ggml_type_name(info.param.type);
});

// ---- front-end sizes --------------------------------------------------------------------------------

struct SizeCase {
    Kit kit;
    const char * key;  // "n_fft" or "num_mels"
    uint32_t value;
};

std::vector<SizeCase> size_cases() {
    std::vector<SizeCase> out;
    for (const Kit & k : {kWhisper, kSenseVoice, kFunAsr, kGigaam, kParakeet, kQwen3, kGranite, kGraniteNar, kVoxtral,
                          kVoxtralRt, kMoss, kCanaryQwen, kMedAsr, kSortformer, kCanary, kCohere}) {
        out.push_back({k, "n_fft", 1u << 22});
        out.push_back({k, "num_mels", 3000000u});
        out.push_back({k, "num_mels", 0x7FFFFFFFu});
    }
    return out;
}

class FrontendSize : public ::testing::TestWithParam<SizeCase> {};

// Refused from the keys alone, before the front end or any weight is allocated: the 2^22-point FFT and the
// millions of mel bands would hold gigabytes, and 2^31 - 1 bands overflow the front end's counts.
TEST_P(FrontendSize, BeyondTheBoundIsRefusedBeforeAnythingIsAllocated) {
    const SizeCase & c = GetParam();
    const std::string key = std::string("stt.frontend.") + c.key;
    const std::string path = edited(c.kit, case_name(key + "_" + std::to_string(c.value)),
                                    [&](GgufEdit & e) { e.u32(key, c.value); });
    LogCapture log;
    expect_refused(path, log);
    const std::string shown = std::to_string(static_cast<int32_t>(c.value));
    EXPECT_TRUE(log.has(std::string(c.kit.label) + ": ")) << log.dump();
    EXPECT_TRUE(log.has(shown)) << "the refusal shows the value " << shown << "\n" << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Load, FrontendSize, ::testing::ValuesIn(size_cases()), [](const auto & info) {
    return std::string(info.param.kit.dir) + "_" + info.param.key + "_" + std::to_string(info.param.value);
});

// ---- sizes each within its own bound that a run or a stream cannot take together ---------------------------

constexpr Kit kParakeetBuffered{"parakeet", "tiny_rnnt_rc.gguf", "parakeet"};
constexpr Kit kParakeetCacheAware{"parakeet", "tiny_rnnt_stream_mt.gguf", "parakeet"};

struct RefusedCase {
    const char * name;
    Kit kit;
    std::function<void(GgufEdit &)> edit;
    const char * says;  // what the refusal names
};

std::vector<RefusedCase> refused_cases() {
    std::vector<RefusedCase> out = {
        // A right (or left) context of 65,535 frames: every window of a buffered stream encodes more than an hour.
        {"att_chunk_right_65535", kParakeetBuffered,
         [](GgufEdit & e) { e.i32_array("stt.parakeet.encoder.att_chunk_right_choices", {1, 65535}); },
         "stt.parakeet.encoder.att_chunk_right_choices"},
        {"att_chunk_left_65535", kParakeetBuffered,
         [](GgufEdit & e) { e.i32_array("stt.parakeet.encoder.att_chunk_left_choices", {4, 65535}); },
         "stt.parakeet.encoder.att_chunk_left_choices"},
        // A pre-encode cache of 65,535 mel frames behind a drop of 2: every chunk decodes thousands of old frames.
        {"pre_encode_cache_65535", kParakeetCacheAware,
         [](GgufEdit & e) { e.i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 65535); },
         "stt.parakeet.encoder.streaming.pre_encode_cache_size"},
        {"pre_encode_cache_64", kParakeetCacheAware,
         [](GgufEdit & e) { e.i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 64); },
         "stt.parakeet.encoder.streaming.pre_encode_cache_size"},
        // An encoder without blocks has no output to decode.
        {"no_encoder_layers", kGigaam, [](GgufEdit & e) { e.u32("stt.gigaam.encoder.n_layers", 0); },
         "stt.gigaam.encoder.n_layers"},
    };
    // Every front end cuts its frames for 16 kHz audio, and every run is fed that: a file's other rate would
    // only scale the result's times.
    for (const Kit & k : {kWhisper, kSenseVoice, kFunAsr, kGigaam, kParakeet, kQwen3, kGranite, kGraniteNar, kVoxtral,
                          kVoxtralRt, kMoss, kCanaryQwen, kMedAsr, kSortformer, kCanary, kCohere, kMoonshine,
                          kMoonshineStreaming})
        out.push_back({"sample_rate_8000", k, [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 8000); },
                       "stt.frontend.sample_rate"});
    out.push_back({"sample_rate_1", kWhisper, [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 1); },
                   "stt.frontend.sample_rate"});
    out.push_back({"sample_rate_1048576", kSortformer, [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 1u << 20); },
                   "stt.frontend.sample_rate"});
    return out;
}

class RefusedTogether : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTogether, AtLoadNamingTheKey) {
    const RefusedCase & c = GetParam();
    const std::string path = edited(c.kit, c.name, c.edit);
    LogCapture log;
    expect_refused(path, log);
    EXPECT_TRUE(log.has(std::string(c.kit.label) + ": ")) << log.dump();
    EXPECT_TRUE(log.has(c.says)) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Load, RefusedTogether, ::testing::ValuesIn(refused_cases()), [](const auto & info) {
    return case_name(std::string(info.param.kit.dir) + "_" + info.param.name);
});

}  // namespace
}  // namespace harkwell::family_test::hostile_values_test
