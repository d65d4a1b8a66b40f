// The load entry over damaged and sound files: each kind of damage and the status it must give.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/arch.h"
#include "core/frontends/frontend_keys.h"
#include "core/loader.h"
#include "core/model.h"
#include "gguf.h"
#include "harkwell.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/test_arch.h"
#include "support/whisper_bin_writer.h"

namespace gguf_load_test {

using namespace harkwell::testing;

namespace {

// Gives a file that loads, for tests that need the failure to come from somewhere else or want to
// look at the result. The key n must equal the length of test.weight (4 here), and the weights add
// up to 10, a sum that a later test expects. Change them together.
GgufWriter sound_model() {
    GgufWriter w;
    w.str("general.architecture", kArchName)
        .str("stt.variant", "v1")
        .str("general.name", "tiny test")
        .u32("stt.harkwell_test.n", 4)
        .boolean("stt.capability.translate", true)
        .str_array("general.languages", {"en", "de"})
        .tensor_f32("test.weight", {4}, {1, 2, 3, 4});
    return w;
}

// Goes through the internal entry with the test table, because the test architecture is not in the
// exported one: the public function would not find a family for these files.
harkwell_status load(const std::string & path, harkwell_model ** out, const harkwell_model_load_params * p = nullptr) {
    return harkwell::load_model_file(path.c_str(), p, out, table());
}

// One kind of damage: make receives the path and writes the bad file there, or leaves it unwritten
// for the missing-file case.
struct DamageCase {
    const char * name;
    std::function<void(const std::string & path)> make;
    harkwell_status want;
    const char * message;  // a log line that must appear; null = none required
};

// The expected numbers separate three outcomes: 3 when there is no file, 4 when the file or its
// contents cannot be used, and 5 when the file reads well but names an architecture that the table
// does not hold.
TEST(GgufLoad, DamagedFiles) {
    const std::string dir = scratch_dir("gguf_load");
    // The rows go steadily deeper into the load: first the file and its magic, then the general
    // keys, then the family's own key and tensor.
    const DamageCase cases[] = {
        {"missing file", [](const std::string &) {}, 3, nullptr},
        {"empty file", [](const std::string & p) { write_bytes(p, ""); }, 4, "short read on file magic for "},
        {"three bytes", [](const std::string & p) { write_bytes(p, "GGU"); }, 4, "short read on file magic for "},
        {"not gguf", [](const std::string & p) { write_bytes(p, std::string(64, 'z')); }, 4, nullptr},
        {"no architecture", [](const std::string & p) {
             GgufWriter().str("stt.variant", "v").write(p);
         }, 4, nullptr},
        {"architecture not a string", [](const std::string & p) {
             GgufWriter().u32("general.architecture", 3).write(p);
         }, 4, nullptr},
        {"variant not a string", [](const std::string & p) {
             // A file with just the architecture key loads, as a later test shows, so the refusal
             // here comes from the wrongly typed variant alone. An absent variant is fine; one of
             // the wrong type is not.
             GgufWriter().str("general.architecture", kArchName).u32("stt.variant", 2).write(p);
         }, 4, nullptr},
        {"architecture differs in case", [](const std::string & p) {
             // Names are compared exactly. A difference in case makes the architecture unknown
             // (5), not a damaged file (4).
             GgufWriter().str("general.architecture", "Harkwell_Test").write(p);
         }, 5, nullptr},
        {"unknown architecture", [](const std::string & p) {
             GgufWriter().str("general.architecture", "nope").write(p);
         }, 5, nullptr},
        {"capability not bool", [](const std::string & p) {
             // The string "yes" is not converted to a bool; a capability stored with another type
             // refuses the file.
             GgufWriter().str("general.architecture", kArchName).str("stt.capability.translate", "yes").write(p);
         }, 4, nullptr},
        {"languages not strings", [](const std::string & p) {
             GgufWriter().str("general.architecture", kArchName).i32_array("general.languages", {1, 2}).write(p);
         }, 4, nullptr},
        {"family key missing", [](const std::string & p) {
             // The tensor is what makes the key matter: with neither of them the same architecture
             // loads, but test.weight without n is refused.
             GgufWriter().str("general.architecture", kArchName).tensor_f32("test.weight", {4}, {1, 2, 3, 4}).write(p);
         }, 4, "harkwell_test: required KV \"stt.harkwell_test.n\" missing or wrong type"},
        {"tensor shape differs", [](const std::string & p) {
             // The key n says 5 while the tensor holds 4 values, so the shape check reports
             // ne[0]=5 against 4.
             GgufWriter()
                 .str("general.architecture", kArchName)
                 .u32("stt.harkwell_test.n", 5)
                 .tensor_f32("test.weight", {4}, {1, 2, 3, 4})
                 .write(p);
         }, 4, "harkwell_test: tensor \"test.weight\" shape mismatch: expected ne[0]=5, got 4"},
    };
    for (const DamageCase & c : cases) {
        SCOPED_TRACE(c.name);
        // The case name becomes the file name, so names must be unique and contain nothing that a
        // path cannot hold.
        const std::string path = dir + "/" + c.name + ".gguf";
        c.make(path);
        LogCapture logs;
        // Starting from a non-null dummy pointer proves that the entry itself sets the out-pointer
        // to null on failure. With a null start the check below would pass even if the entry left
        // it alone.
        harkwell_model * m = reinterpret_cast<harkwell_model *>(0x1);
        EXPECT_EQ(load(path, &m), c.want);
        EXPECT_EQ(m, nullptr);
        if (c.message) {
            EXPECT_TRUE(logs.has(c.message)) << logs.dump();
        }
        // The short-read message ends with the path, which differs per row and so is looked up
        // separately.
        if (c.message && std::string(c.message).starts_with("short read")) {
            EXPECT_TRUE(logs.has(path)) << logs.dump();
        }
    }
}

// Here only the status tells of the failure. This differs from the checked readers tested further
// down, which log the key's name when an optional value has the wrong type.
TEST(GgufLoad, CapabilityOfWrongTypeFailsWithoutMessage) {
    const std::string path = scratch_dir("gguf_caps") + "/caps.gguf";
    GgufWriter().str("general.architecture", kArchName).str("stt.capability.lang_detect", "yes").write(path);
    LogCapture logs;
    harkwell_model * m = nullptr;
    EXPECT_EQ(load(path, &m), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST(GgufLoad, ArgumentChecks) {
    const std::string path = scratch_dir("gguf_args") + "/ok.gguf";
    // The file is sound, so any refusal below must come from the arguments.
    ASSERT_TRUE(sound_model().write(path));
    harkwell_model * m = nullptr;
    // These two calls use the public function although its table lacks the test architecture.
    // Getting "invalid argument" instead of "unsupported architecture" shows that the pointers are
    // checked before the file's contents count.
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(harkwell_model_load_file(nullptr, nullptr, &m), HARKWELL_ERR_INVALID_ARGUMENT);
    harkwell_model_load_params p;
    harkwell_model_load_params_init(&p);
    // The init function has already set the right size; 16 stands for a caller whose record is too
    // short.
    p.struct_size = 16;
    EXPECT_EQ(load(path, &m, &p), HARKWELL_ERR_STRUCT_SIZE);

    LogCapture logs;
    // The record is initialised again because the bad struct_size left from above would be
    // reported before the backend value is looked at.
    harkwell_model_load_params_init(&p);
    // 7 and -1 lie on either side of the accepted requests. The message carries the public
    // function's name even though the call came through the internal entry.
    p.backend = 7;
    EXPECT_EQ(load(path, &m, &p), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logs.has("harkwell_model_load_file: invalid backend request 7")) << logs.dump();
    p.backend = -1;
    EXPECT_EQ(load(path, &m, &p), HARKWELL_ERR_INVALID_ARGUMENT);
}

// This holds on a machine where none of the four GPU kinds is available. With one of them present,
// its row would no longer give a backend error.
TEST(GgufLoad, MissingGpuKindIsABackendErrorNotACpuFallback) {
    const std::string path = scratch_dir("gguf_gpu") + "/ok.gguf";
    ASSERT_TRUE(sound_model().write(path));
    const struct {
        int32_t request;
        const char * kind;
    } rows[] = {{HARKWELL_BACKEND_METAL, "metal"}, {HARKWELL_BACKEND_VULKAN, "vulkan"},
                {HARKWELL_BACKEND_CUDA, "cuda"},   {HARKWELL_BACKEND_ROCM, "rocm"}};
    for (const auto & r : rows) {
        // A new capture per row means that the line found below was logged for this kind and not
        // for an earlier one.
        LogCapture logs;
        harkwell_model_load_params p;
        harkwell_model_load_params_init(&p);
        p.backend = r.request;
        harkwell_model * m = nullptr;
        EXPECT_EQ(load(path, &m, &p), HARKWELL_ERR_BACKEND) << r.kind;
        EXPECT_TRUE(logs.has(std::string("harkwell_test: ") + r.kind + " backend requested but not available"))
            << logs.dump();
    }
}

TEST(GgufLoad, SoundFileKeepsEveryStringKeyAndItsWeights) {
    const std::string path = scratch_dir("gguf_ok") + "/ok.gguf";
    ASSERT_TRUE(sound_model().write(path));
    harkwell_model * m = nullptr;
    ASSERT_EQ(load(path, &m), HARKWELL_OK);
    // The map keeps string values only. The file also has a u32, a bool and a string array, and
    // none of these may appear here, which is why three entries are expected out of six keys.
    const std::map<std::string, std::string> want = {
        {"general.architecture", kArchName}, {"stt.variant", "v1"}, {"general.name", "tiny test"}};
    EXPECT_EQ(m->kv, want);
    EXPECT_EQ(m->variant, "v1");
    EXPECT_TRUE(m->caps.translate);
    EXPECT_EQ(m->languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_STREQ(harkwell_model_backend(m), "CPU");
    // 1 + 2 + 3 + 4 = 10, so the tensor data was really read and not just its shape. The cast is
    // valid because the test table's family creates a TestModel.
    EXPECT_FLOAT_EQ(static_cast<TestModel *>(m)->weight_sum, 10.0f);

    harkwell_session * s = nullptr;
    ASSERT_EQ(harkwell_session_init(m, nullptr, &s), HARKWELL_OK);
    const float samples[4] = {};
    // The text returned is the weight sum, not anything heard in the four silent samples. It shows
    // that a session reaches the weights of the model it was opened on.
    ASSERT_EQ(harkwell_run(s, samples, 4, nullptr), HARKWELL_OK);
    EXPECT_STREQ(harkwell_full_text(s), "10");
    // The session uses the model, so it is freed first.
    harkwell_session_free(s);
    harkwell_model_free(m);
}

TEST(GgufLoad, WithoutVariantTheFamilyDefaultApplies) {
    const std::string path = scratch_dir("gguf_variant") + "/plain.gguf";
    GgufWriter().str("general.architecture", kArchName).write(path);
    harkwell_model * m = nullptr;
    ASSERT_EQ(load(path, &m), HARKWELL_OK);
    // The default goes into the variant field but not into kv, which still holds the single key
    // that the file contains.
    EXPECT_EQ(m->variant, "test-default");
    EXPECT_EQ(m->kv.size(), 1u);
    harkwell_model_free(m);
}

TEST(GgufLoad, LegacyMagicGoesToTheWhisperReaderWhateverTheName) {
    const std::string dir = scratch_dir("gguf_legacy");
    LogCapture logs;
    // The name ends in .gguf while the bytes are a legacy file: the magic decides which reader
    // runs, not the extension.
    const std::string sound = dir + "/model.gguf";
    write_bytes(sound, WhisperBinWriter{}.bytes());
    harkwell_model * m = nullptr;
    // The core reader accepts the file; the Whisper family refuses a file without its tensors.
    EXPECT_EQ(harkwell_model_load_file(sound.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD);
    // The message gives the tensor's name in the legacy file and, in brackets, the canonical name
    // it maps to.
    EXPECT_TRUE(logs.has("whisper-bin: missing tensor \"encoder.positional_embedding\" (canonical \"enc.pos_emb.weight\")"))
        << logs.dump();
    EXPECT_EQ(m, nullptr);

    WhisperBinWriter broken;
    // Without tensors the file is refused by the legacy reader itself, so the message differs from
    // the family's refusal above.
    broken.tensors.clear();
    const std::string damaged = dir + "/damaged.gguf";
    write_bytes(damaged, broken.bytes());
    EXPECT_EQ(harkwell_model_load_file(damaged.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(logs.has("whisper-bin: file declares no tensors")) << logs.dump();
    EXPECT_EQ(m, nullptr);
}

// A family claims a legacy format through its row: the file, the caller's parameters (or the defaults) and
// the out-pointer reach its reader untouched, and its status comes back.
struct LegacyReader {
    static inline std::string path;
    // -1 means that no call has been made and -2 that the reader was handed null parameters.
    // Neither is an accepted request, so HARKWELL_BACKEND_AUTO can only have come from a real
    // record.
    static inline int32_t backend = -1;
    static harkwell_status load(const char * p, const harkwell_model_load_params * params, harkwell_model ** out) {
        path = p;
        backend = params != nullptr ? params->backend : -2;
        *out = make_model();
        return HARKWELL_OK;
    }
    static harkwell_status refuse(const char *, const harkwell_model_load_params *, harkwell_model ** out) {
        *out = make_model();  // a half-built model the entry must free
        return HARKWELL_ERR_UNSUPPORTED_VARIANT;
    }
};

TEST(GgufLoad, LegacyFormatsGoToTheFamilyThatClaimsThem) {
    const std::string dir = scratch_dir("gguf_legacy_claim");
    const std::string file = dir + "/model.bin";
    write_bytes(file, WhisperBinWriter{}.bytes());
    // The list passed here is used in place of the built-in claims, so a sound Whisper file ends
    // up in the test's reader.
    const harkwell::LegacyFormat claimed[] = {{.magic = 0x67676D6Cu, .arch = "whisper", .load = &LegacyReader::load}};
    harkwell_model * m = nullptr;
    ASSERT_EQ(harkwell::load_model_file(file.c_str(), nullptr, &m, table(), claimed), HARKWELL_OK);
    EXPECT_EQ(LegacyReader::path, file);
    EXPECT_EQ(LegacyReader::backend, HARKWELL_BACKEND_AUTO);  // the init defaults stand in for NULL params
    ASSERT_NE(m, nullptr);
    harkwell_model_free(m);

    const harkwell::LegacyFormat refusing[] = {{.magic = 0x67676D6Cu, .arch = "whisper", .load = &LegacyReader::refuse}};
    EXPECT_EQ(harkwell::load_model_file(file.c_str(), nullptr, &m, table(), refusing), HARKWELL_ERR_UNSUPPORTED_VARIANT);
    // Before this call m still held the pointer freed above, so null here shows that the entry
    // cleared it and did not hand out the model the reader had left behind.
    EXPECT_EQ(m, nullptr);

    // Another magic is not claimed by that row: the file goes on as GGUF.
    const harkwell::LegacyFormat other[] = {{.magic = 0x11223344u, .arch = "other", .load = &LegacyReader::load}};
    // The first load left its path in this static field. Clearing it lets the empty check below
    // prove that the reader was not called.
    LegacyReader::path.clear();
    EXPECT_EQ(harkwell::load_model_file(file.c_str(), nullptr, &m, table(), other), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(LegacyReader::path.empty());
}

}  // namespace

namespace {

using harkwell::KvResult;

// Each reader has three outcomes, so a caller can tell a key that is absent, and may be defaulted,
// from one that is present with the wrong type.
TEST(KvReaders, TypesDecideAbsentReadOrWrong) {
    const std::string path = scratch_dir("kv_readers") + "/kv.gguf";
    ASSERT_TRUE(GgufWriter()
                    .str("s", "text")
                    .u32("u", 7)
                    .i32("i", -3)
                    .f32("f", 0.5f)
                    .boolean("b", true)
                    .str_array("sa", {"x", "y"})
                    .i32_array("ia", {1, 2, 3})
                    .write(path));
    // The first field, no_alloc, is true and the second, the tensor context, is null: just the
    // metadata is parsed and no tensor memory is set aside.
    gguf_context * g = gguf_init_from_file(path.c_str(), {true, nullptr});
    ASSERT_NE(g, nullptr);
    std::string s = "keep";
    uint32_t u = 0;
    float f = 0;
    int32_t id = 0;
    std::vector<std::string> sa = {"keep"};
    std::vector<int32_t> ia;
    EXPECT_EQ(harkwell::read_string_kv(g, "u", s), KvResult::WrongType);
    EXPECT_EQ(s, "keep") << "output untouched unless read";
    EXPECT_EQ(harkwell::read_string_kv(g, "absent", s), KvResult::Absent);
    EXPECT_EQ(harkwell::read_string_kv(g, "s", s), KvResult::Read);
    EXPECT_EQ(s, "text");
    // A signed value is not reinterpreted: -3 read as u32 would become 4294967293.
    EXPECT_EQ(harkwell::read_uint32_kv(g, "i", u), KvResult::WrongType);
    EXPECT_EQ(harkwell::read_uint32_kv(g, "u", u), KvResult::Read);
    // Numbers are not converted between types either, so a whole number stored as u32 is no valid
    // float key.
    EXPECT_EQ(harkwell::read_float32_kv(g, "u", f), KvResult::WrongType);
    EXPECT_EQ(harkwell::read_float32_kv(g, "f", f), KvResult::Read);
    EXPECT_EQ(harkwell::read_token_id_kv(g, "i", id), KvResult::Read);
    EXPECT_EQ(id, -3);
    EXPECT_EQ(harkwell::read_token_id_kv(g, "u", id), KvResult::Read) << "a u32 token id is accepted too";
    EXPECT_EQ(id, 7);
    EXPECT_EQ(harkwell::read_token_id_kv(g, "f", id), KvResult::WrongType);
    EXPECT_EQ(harkwell::read_string_array_kv(g, "ia", sa), KvResult::WrongType);
    EXPECT_EQ(sa, std::vector<std::string>{"keep"});
    EXPECT_EQ(harkwell::read_string_array_kv(g, "sa", sa), KvResult::Read);
    EXPECT_EQ(sa, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(harkwell::read_int32_array_kv(g, "s", ia), KvResult::WrongType);
    EXPECT_EQ(harkwell::read_int32_array_kv(g, "ia", ia), KvResult::Read);
    EXPECT_EQ(ia, (std::vector<int32_t>{1, 2, 3}));

    // Checked readers: absent optional keys take the default; a wrong type is an error with a message.
    LogCapture logs;
    bool b = false;
    int32_t i = 0;
    // b starts out false and the default is true, so a true result shows that the default was
    // written.
    EXPECT_EQ(harkwell::read_optional_bool_kv(g, "absent", "fam", b, true), HARKWELL_OK);
    EXPECT_TRUE(b);
    // This reader is stricter than the token id reader above, which takes the same u32 key.
    EXPECT_EQ(harkwell::read_optional_int32_kv(g, "u", "fam", i, 4), HARKWELL_ERR_GGUF_LOAD) << "only i32 counts";
    EXPECT_TRUE(logs.has("fam: optional KV \"u\" has wrong type")) << logs.dump();
    // For a required key, absent and wrong type share one status and one message.
    EXPECT_EQ(harkwell::read_required_f32_kv(g, "absent", "fam", f), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(logs.has("fam: required KV \"absent\" missing or wrong type")) << logs.dump();
    gguf_free(g);
}

TEST(KvReaders, LanguageKeysFillTheModelTables) {
    const std::string path = scratch_dir("kv_languages") + "/lang.gguf";
    ASSERT_TRUE(GgufWriter()
                    .str_array("general.languages", {"en", "zh"})
                    .str_array("stt.translation.target_languages", {"de"})
                    .str_array("stt.translation.pairs", {"en>de"})
                    .write(path));
    gguf_context * g = gguf_init_from_file(path.c_str(), {true, nullptr});
    std::unique_ptr<TestModel> m(make_model());
    // The model is built directly, without a load, so the tables below are filled by this one
    // call.
    ASSERT_EQ(harkwell::read_languages_kv(g, *m), HARKWELL_OK);
    EXPECT_EQ(m->caps.n_languages, 2);
    EXPECT_STREQ(m->caps.languages[1], "zh");
    EXPECT_EQ(m->caps.n_translate_targets, 1);
    EXPECT_TRUE(m->allows_translation_pair("en", "de"));
    // "zh" is a listed language and "de" a listed target, yet the pair is refused: the pair list
    // decides, not every combination of the two.
    EXPECT_FALSE(m->allows_translation_pair("zh", "de"));
    EXPECT_EQ(harkwell::read_languages_kv(nullptr, *m), HARKWELL_ERR_INVALID_ARGUMENT);
    gguf_free(g);
}

}  // namespace

// The front-end keys as each family's table reads them: an absent optional key takes that family's value, a
// required one is refused naming it, and the first of several missing keys named is the first in the table's
// order.
TEST(FrontendKeys, EachTableReadsItsOrderAndDefaults) {
    using harkwell::core::FrontendExtra;
    using harkwell::core::FrontendKeyTable;
    // An extra that comes with a value is optional and falls back to it. The third field is the
    // fallback for the bool key.
    const FrontendExtra optional_tail[] = {{FrontendExtra::PadMode, "reflect"}, {FrontendExtra::Center, nullptr, true},
                                           {FrontendExtra::MelNorm, "slaney"}};
    // MelNorm and LogClampMin carry no value here and are therefore required, while Center stays
    // optional with false as its fallback.
    const FrontendExtra required_tail[] = {{FrontendExtra::Center, nullptr, false}, {FrontendExtra::MelNorm},
                                           {FrontendExtra::LogClampMin}};
    // The fallbacks stand in the order dither, pre_emphasis, f_min, f_max, so an absent
    // pre_emphasis reads 0.5 and an absent f_max 8000.
    const FrontendKeyTable optional_floats{.floats = FrontendKeyTable::Floats::Optional,
                                           .fallbacks = {0.0f, 0.5f, 20.0f, 8000.0f},
                                           .extras = optional_tail};
    // Leaving the floats mode out makes those four keys required, as the float_required case
    // shows.
    const FrontendKeyTable required_floats{.extras = required_tail};
    const FrontendKeyTable rate_first{.rate_first = true, .floats = FrontendKeyTable::Floats::None, .extras = {}};
    const FrontendKeyTable & mel = harkwell::core::kMelFrontendKeys;
    struct Case {
        const char * name;
        // A reference, not a copy, because the checks at the end tell the tables apart by address.
        const FrontendKeyTable & table;
        std::vector<const char *> absent;
        harkwell_status want;
        const char * logged;  // for a refusal
    };
    // Two cases drop both the sample rate and the mel count and differ in the table's rate_first
    // flag, so the key named in the refusal shows which one is read first.
    const Case cases[] = {
        {"optional_tail_absent", optional_floats,
         {"stt.frontend.dither", "stt.frontend.pre_emphasis", "stt.frontend.f_min", "stt.frontend.f_max",
          "stt.frontend.pad_mode", "stt.frontend.center", "stt.frontend.mel_norm"},
         HARKWELL_OK, nullptr},
        {"center_absent", required_floats, {"stt.frontend.center"}, HARKWELL_OK, nullptr},
        {"mel_norm_required", required_floats, {"stt.frontend.mel_norm"}, HARKWELL_ERR_GGUF_LOAD,
         "\"stt.frontend.mel_norm\""},
        {"float_required", required_floats, {"stt.frontend.f_max"}, HARKWELL_ERR_GGUF_LOAD, "\"stt.frontend.f_max\""},
        {"mels_before_rate", required_floats, {"stt.frontend.sample_rate", "stt.frontend.num_mels"},
         HARKWELL_ERR_GGUF_LOAD, "\"stt.frontend.num_mels\""},
        {"rate_before_mels", rate_first, {"stt.frontend.sample_rate", "stt.frontend.num_mels"},
         HARKWELL_ERR_GGUF_LOAD, "\"stt.frontend.sample_rate\""},
        {"mel_window_size_absent", mel, {"stt.frontend.n_samples", "stt.frontend.mel_norm"}, HARKWELL_OK, nullptr},
        {"mel_float_required", mel, {"stt.frontend.dither"}, HARKWELL_ERR_GGUF_LOAD, "\"stt.frontend.dither\""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The context is built in memory, so no file is needed. The smart pointer frees it even
        // when a refused case leaves the loop body early.
        std::unique_ptr<gguf_context, decltype(&gguf_free)> g{gguf_init_empty(), gguf_free};
        // True for a key that the case does not list as absent; the blocks below write just those
        // keys.
        const auto keep = [&](const char * key) {
            for (const char * a : c.absent)
                if (std::string(a) == key) return false;
            return true;
        };
        const std::pair<const char *, uint32_t> sizes[] = {
            {"stt.frontend.num_mels", 80}, {"stt.frontend.sample_rate", 16000}, {"stt.frontend.n_fft", 400},
            {"stt.frontend.win_length", 400}, {"stt.frontend.hop_length", 160}};
        for (const auto & [key, v] : sizes)
            if (keep(key)) gguf_set_val_u32(g.get(), key, v);
        // Stored values differ from the fallbacks where it matters: "constant" against "reflect",
        // "htk" against "slaney", and 7600 against 8000 for f_max. A check can therefore tell a
        // value that was read from one that was filled in.
        const std::pair<const char *, const char *> strings[] = {
            {"stt.frontend.type", "mel"}, {"stt.frontend.window", "hann"}, {"stt.frontend.normalize", "per_feature"},
            {"stt.frontend.pad_mode", "constant"}, {"stt.frontend.mel_norm", "htk"}};
        for (const auto & [key, v] : strings)
            if (keep(key)) gguf_set_val_str(g.get(), key, v);
        const std::pair<const char *, float> floats[] = {{"stt.frontend.dither", 1e-5f},
                                                         {"stt.frontend.pre_emphasis", 0.97f},
                                                         {"stt.frontend.f_min", 0.0f},
                                                         {"stt.frontend.f_max", 7600.0f},
                                                         {"stt.frontend.log_clamp_min", -20.0f}};
        for (const auto & [key, v] : floats)
            if (keep(key)) gguf_set_val_f32(g.get(), key, v);
        if (keep("stt.frontend.center")) gguf_set_val_bool(g.get(), "stt.frontend.center", true);
        // No case drops these two keys. The window's sample count is not written for any case,
        // which is why it is expected to be 0 below.
        gguf_set_val_u32(g.get(), "stt.frontend.chunk_length", 30);
        gguf_set_val_u32(g.get(), "stt.frontend.nb_max_frames", 3000);

        LogCapture log;
        // The reader carries the status itself; read_frontend_keys is called for its effect on r
        // and hp, and the outcome is taken from r.status.
        harkwell::core::KeyReader r{g.get(), "fam"};
        harkwell::core::FrontendHParams hp;
        harkwell::core::read_frontend_keys(r, c.table, hp);
        EXPECT_EQ(r.status, c.want);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.has(c.logged)) << log.dump();
            // After a refusal hp may be only partly filled, so its fields are not checked.
            continue;
        }
        EXPECT_EQ(hp.num_mels, 80);
        EXPECT_EQ(hp.hop_length, 160);
        EXPECT_EQ(hp.normalize, "per_feature");
        if (&c.table == &optional_floats) {
            EXPECT_EQ(hp.pre_emphasis, 0.5f);
            EXPECT_EQ(hp.f_min, 20.0f);
            EXPECT_EQ(hp.f_max, 8000.0f);
            EXPECT_EQ(hp.pad_mode, "reflect");
            EXPECT_TRUE(hp.center);
            EXPECT_EQ(hp.mel_norm, "slaney");
        } else if (&c.table == &mel) {
            // The pad mode is present in the file and the mel norm is not, so this table's
            // fallback for the latter is "slaney".
            EXPECT_EQ(hp.pad_mode, "constant");
            EXPECT_EQ(hp.mel_norm, "slaney");
            EXPECT_TRUE(hp.center);
            EXPECT_EQ(hp.chunk_length, 30);
            EXPECT_EQ(hp.n_samples, 0);
            EXPECT_EQ(hp.nb_max_frames, 3000);
        } else {
            // Only center_absent gets this far. Its floats, mel norm and clamp come from the file,
            // and center is false by fallback, although the file would have said true.
            EXPECT_EQ(hp.f_max, 7600.0f);
            EXPECT_FALSE(hp.center);
            EXPECT_EQ(hp.mel_norm, "htk");
            EXPECT_EQ(hp.log_clamp_min, -20.0f);
        }
    }
}

}  // namespace gguf_load_test
