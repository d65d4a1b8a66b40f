// The legacy Whisper file reader: one damaged fixture per message, the accepted edges, and streaming.
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/bin_loader.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/whisper_bin_writer.h"

namespace bin_loader_test {

using namespace harkwell::testing;
using harkwell::bin_loader::WhisperBinModel;

namespace {

constexpr std::size_t kHeader = 4 + 44;            // magic + hparams
// The 8 bytes are the two mel dims, followed by 80 rows of 201 four-byte floats: 48 + 8 + 64320 =
// 64376, the offset of the vocab count. Cutting exactly here fails on the count, and cutting 4
// bytes earlier fails on the filterbank.
constexpr std::size_t kMelEnd = kHeader + 8 + 80 * 201 * 4;

// A row of the damage table. The fixture is a function, so it is built only when its turn comes.
// The message may be a fragment of the logged line, as in the heads case.
struct BinCase {
    const char * name;
    std::function<std::string()> bytes;
    harkwell_status want;
    const char * message;
};

// Starts from a writer whose defaults give a file the parser accepts, so whatever the parser
// objects to comes from the edit.
std::string with(std::function<void(WhisperBinWriter &)> edit) {
    WhisperBinWriter w;
    edit(w);
    return w.bytes();
}

// Keeps the first n bytes of the edited file. substr clamps an n beyond the end, so a length that
// is too large yields the whole file and no error. The offsets passed in must therefore follow the
// file layout.
std::string cut(std::size_t n, std::function<void(WhisperBinWriter &)> edit = [](WhisperBinWriter &) {}) {
    return with(edit).substr(0, n);
}

// The cases roughly follow the reading order of the file (magic, hparams, mel filters, vocab,
// tensors), because the first failed check ends the parse. Damage gives status 4; hparams that fit
// no known geometry give 5.
TEST(WhisperBin, OneFixturePerMessage) {
    const std::string dir = scratch_dir("whisper_bin");
    // The vocab count may exceed n_vocab by 64: 51864 + 64 passes the check and then runs out of
    // bytes at token 3, while 51864 + 65 is refused at once. Tensors are cleared there because
    // their bytes would be read as further tokens. A tensor header is 12 bytes, then 4 per
    // dimension, then the name, so vocab_end + 12 + 8 + 2 stops two bytes into the name. Ending
    // right after a tensor is a normal end of file; two stray bytes there make a truncated header.
    const BinCase cases[] = {
        {"two bytes", [] { return std::string("lm"); }, 4, "whisper-bin: short read on magic"},
        {"bad magic", [] { return with([](auto & w) { w.magic = 0x12345678u; }); }, 4,
         "whisper-bin: bad magic 0x12345678 (expected 0x67676d6c for legacy whisper.cpp .bin)"},
        {"only the magic", [] { return cut(4); }, 4, "whisper-bin: short read on hparams"},
        {"64 mels", [] { return with([](auto & w) { w.hparams[9] = 64; w.mel_n_mel = 64; }); }, 5,
         "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=1 n_text_layer=1 n_mels=64 "
         "n_vocab=51864) — refusing to load as Whisper"},
        {"heads do not divide state", [] { return with([](auto & w) { w.hparams[3] = 5; }); }, 5, "known Whisper geometry"},
        {"no mel dims", [] { return cut(kHeader + 4); }, 4, "whisper-bin: short read on mel filter dims"},
        {"mel rows disagree", [] { return with([](auto & w) { w.mel_n_mel = 128; }); }, 4,
         "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
        {"mel fft zero", [] { return with([](auto & w) { w.mel_n_fft = 0; }); }, 4,
         "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
        {"mel fft 200", [] { return with([](auto & w) { w.mel_n_fft = 200; }); }, 4,
         "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load"},
        {"short filterbank", [] { return cut(kMelEnd - 4); }, 4,
         "whisper-bin: short read on mel filterbank (16080 floats)"},
        {"no vocab count", [] { return cut(kMelEnd); }, 4, "whisper-bin: short read on vocab count"},
        {"vocab count zero", [] { return with([](auto & w) { w.vocab_count = 0; }); }, 4,
         "whisper-bin: implausible vocab count 0 (hparams n_vocab=51864)"},
        {"vocab count one too many", [] { return with([](auto & w) { w.vocab_count = 51864 + 65; }); }, 4,
         "whisper-bin: implausible vocab count 51929 (hparams n_vocab=51864)"},
        {"vocab count at the limit is accepted",
         [] { return with([](auto & w) { w.vocab_count = 51864 + 64; w.tensors.clear(); }); }, 4,
         "whisper-bin: short read on vocab token 3 length"},  // past the count check, out of tokens
        {"token of 1025 bytes", [] { return with([](auto & w) { w.vocab = {std::string(1025, 'x')}; }); }, 4,
         "whisper-bin: vocab token 0 claims absurd length 1025"},
        {"token length cut", [] { return cut(kMelEnd + 4 + 2); }, 4, "whisper-bin: short read on vocab token 0 length"},
        {"token body cut", [] { return cut(kMelEnd + 4 + 4 + 1, [](auto & w) { w.vocab = {"abc"}; }); }, 4,
         "whisper-bin: short read on vocab token 0 body"},
        {"no tensors", [] { return with([](auto & w) { w.tensors.clear(); }); }, 4, "whisper-bin: file declares no tensors"},
        {"header cut after one tensor", [] { return with([](auto &) {}) + std::string(2, '\0'); }, 4,
         "whisper-bin: truncated tensor header (after 1 tensors)"},
        {"five dims", [] { return with([](auto & w) { w.tensors[0].ne = {1, 1, 1, 1, 8}; }); }, 4,
         "whisper-bin: tensor n_dims=5 out of range"},
        {"name of 257 bytes", [] { return with([](auto & w) { w.tensors[0].name = std::string(257, 'n'); }); }, 4,
         "whisper-bin: tensor name_len=257 out of range"},
        {"type Q8_1", [] { return with([](auto & w) { w.tensors[0].type = 9; }); }, 4, "whisper-bin: unknown ttype 9"},
        {"dims cut", [] { return cut(WhisperBinWriter{}.vocab_end() + 12 + 2); }, 4, "whisper-bin: truncated tensor dims"},
        {"zero extent", [] { return with([](auto & w) { w.tensors[0].ne = {4, 0}; }); }, 4,
         "whisper-bin: tensor dim ne[1]=0 non-positive"},
        {"name cut", [] { return cut(WhisperBinWriter{}.vocab_end() + 12 + 8 + 2); }, 4, "whisper-bin: truncated tensor name"},
        {"Q4_0 not whole blocks", [] { return with([](auto & w) { w.tensors[0] = {"q", 2, {40, 3}, 0}; }); }, 4,
         "whisper-bin: tensor \"q\" has 0 nbytes (type=q4_0, ne=[40,3,1,1] not a multiple of block size)"},
        {"payload cut", [] { return with([](auto & w) { w.tensors[0].payload_bytes = 31; }); }, 4,
         "whisper-bin: tensor \"enc.w\" payload runs past end of file (offset="},
        {"hostile extents", [] { return with([](auto & w) { w.tensors[0] = {"big", 0, {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff}, 0}; }); },
         4, "whisper-bin: tensor \"big\" has 0 nbytes"},
    };
    // A new capture and a new model for each case keep an earlier message from satisfying a later
    // check.
    for (const BinCase & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".bin";
        write_bytes(path, c.bytes());
        LogCapture logs;
        WhisperBinModel model;
        // Most cases share status 4, so the message check below is what proves that the intended
        // test refused the file.
        EXPECT_EQ(harkwell::bin_loader::parse_whisper_bin(path.c_str(), model), c.want);
        EXPECT_TRUE(logs.has(c.message)) << logs.dump();
    }
    // Path failures have statuses of their own and are not reported as damage: a null path is the
    // caller's error, an absent file is not found.
    WhisperBinModel model;
    EXPECT_EQ(harkwell::bin_loader::parse_whisper_bin(nullptr, model), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(harkwell::bin_loader::parse_whisper_bin((dir + "/absent.bin").c_str(), model), HARKWELL_ERR_FILE_NOT_FOUND);
}

TEST(WhisperBin, SoundFileReadsEveryFieldButThePayloads) {
    const std::string dir = scratch_dir("whisper_bin_ok");
    WhisperBinWriter w;
    // The accepted edges of token length: an empty token is kept, and 1024 bytes is the longest
    // allowed, one less than the refused case above.
    w.vocab = {"a", "", std::string(1024, 'z')};
    // The F32 tensor takes 4 * 2 * 4 = 32 bytes. Q4_0 packs 32 values into 18 bytes, so a row of
    // 64 is two blocks and three rows take 3 * 36 = 108.
    w.tensors = {{"enc.w", 0, {4, 2}, 32}, {"q", 2, {64, 3}, 108}};
    write_bytes(dir + "/m.bin", w.bytes());
    WhisperBinModel m;
    ASSERT_EQ(harkwell::bin_loader::parse_whisper_bin((dir + "/m.bin").c_str(), m), HARKWELL_OK);
    EXPECT_FALSE(m.multilingual);
    EXPECT_EQ(m.num_languages, 99);
    EXPECT_EQ(m.mel_filters.size(), 80u * 201u);
    ASSERT_EQ(m.vocab.size(), 3u);
    EXPECT_EQ(m.vocab[1], "");
    ASSERT_EQ(m.tensors.size(), 2u);
    // The payload starts right after the 12-byte header, two 4-byte dims and the five letters of
    // "enc.w". The parser records this offset so that streaming can seek to it later.
    EXPECT_EQ(m.tensors[0].offset, w.vocab_end() + 12 + 8 + 5);
    EXPECT_EQ(m.tensors[0].nbytes, 32u);
    EXPECT_EQ(m.tensors[1].nbytes, 108u);
    // Dimensions the file does not give are filled with 1, so the product of the four extents
    // stays the element count.
    EXPECT_EQ(m.tensors[1].ne, (std::array<int64_t, 4>{64, 3, 1, 1}));

    // The vocab size alone decides both values: 51864 is the English-only size yet still reports
    // 99 languages, and 51866 adds one language to the 99 of 51865.
    const struct {
        int32_t n_vocab;
        bool multilingual;
        int32_t languages;
    } rows[] = {{51864, false, 99}, {51865, true, 99}, {51866, true, 100}};
    // The same model object is parsed into again and again, so each parse must replace the values
    // left by the one before.
    for (const auto & r : rows) {
        WhisperBinWriter v;
        v.hparams[0] = r.n_vocab;
        write_bytes(dir + "/v.bin", v.bytes());
        ASSERT_EQ(harkwell::bin_loader::parse_whisper_bin((dir + "/v.bin").c_str(), m), HARKWELL_OK) << r.n_vocab;
        EXPECT_EQ(m.multilingual, r.multilingual) << r.n_vocab;
        EXPECT_EQ(m.num_languages, r.languages) << r.n_vocab;
    }
}

TEST(WhisperBin, TensorBytes) {
    using harkwell::bin_loader::tensor_nbytes;
    EXPECT_EQ(tensor_nbytes(GGML_TYPE_Q4_0, {64, 3, 1, 1}), 108u);
    // 40 is not a multiple of the 32-value block, so there is no valid size. Zero is the refusal
    // value, which the parser reports as "0 nbytes".
    EXPECT_EQ(tensor_nbytes(GGML_TYPE_Q4_0, {40, 3, 1, 1}), 0u);
    // Only the 5 counts here: 5 * 1 * 1 * 1 values of 2 bytes.
    EXPECT_EQ(tensor_nbytes(GGML_TYPE_F16, {5, 0, 0, 1}), 10u) << "extents below 2 count as 1";
    // Three such extents multiply to about 2^93, far beyond 64 bits.
    constexpr int64_t big = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(tensor_nbytes(GGML_TYPE_F32, {big, big, big, 1}), 0u) << "an overflowing size is refused, not wrapped";
    EXPECT_EQ(tensor_nbytes(-1, {1, 1, 1, 1}), 0u);
}

// Slots are filled in order and the first failure ends the call, leaving earlier tensors written
// and nothing rolled back.
TEST(WhisperBin, StreamStopsAtTheFirstBadSlot) {
    const std::string dir = scratch_dir("whisper_bin_stream");
    WhisperBinWriter w;
    w.tensors = {{"a", 0, {4}, 16}, {"b", 0, {2}, 8}};
    write_bytes(dir + "/m.bin", w.bytes());
    WhisperBinModel m;
    ASSERT_EQ(harkwell::bin_loader::parse_whisper_bin((dir + "/m.bin").c_str(), m), HARKWELL_OK);

    // The last initializer is no_alloc: the context holds only tensor metadata, and the data comes
    // from the backend buffer allocated below, once both tensors exist.
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);  // the file says 2 floats
    // The loader's messages identify a tensor by its ggml name, not by the name in the file.
    ggml_set_name(a, "a");
    ggml_set_name(b, "b");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::vector<harkwell::bin_loader::BinStreamSlot> slots = {
        {a, m.tensors[0].offset, m.tensors[0].nbytes}, {b, m.tensors[1].offset, m.tensors[1].nbytes}};
    LogCapture logs;
    EXPECT_EQ(harkwell::bin_loader::stream_tensor_data_from_bin((dir + "/m.bin").c_str(), slots, "whisper"), 4);
    EXPECT_TRUE(logs.has("whisper: tensor \"b\" byte-size mismatch (.bin says 8, ggml expects 12)")) << logs.dump();
    unsigned char got[16];
    ggml_backend_tensor_get(a, got, 0, 16);
    // The writer fills payloads with 0, 1, 2 and so on, so the value at each index proves the
    // right bytes arrived.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i) << "slot a was filled before the failure";

    // The size equals that of a, so the size check passes and the read itself must fail: b is the
    // last payload, with 8 bytes, and only 4 remain after the shift.
    slots = {{a, m.tensors[1].offset + 4, 16}};  // runs past the end of the file
    EXPECT_EQ(harkwell::bin_loader::stream_tensor_data_from_bin((dir + "/m.bin").c_str(), slots, "whisper"), 4);
    EXPECT_TRUE(logs.has("whisper: short read for tensor \"a\"")) << logs.dump();
    // Even with no slots the file is opened first, so a missing file fails, while an empty list on
    // an existing file succeeds.
    EXPECT_EQ(harkwell::bin_loader::stream_tensor_data_from_bin((dir + "/gone.bin").c_str(), {}, "whisper"), 4);
    EXPECT_TRUE(logs.has("whisper: failed to reopen " + dir + "/gone.bin for tensor data")) << logs.dump();
    EXPECT_EQ(harkwell::bin_loader::stream_tensor_data_from_bin((dir + "/m.bin").c_str(), {}, "whisper"), 0);
    slots = {{nullptr, 0, 0}};
    EXPECT_EQ(harkwell::bin_loader::stream_tensor_data_from_bin((dir + "/m.bin").c_str(), slots, "whisper"), 4);
    EXPECT_TRUE(logs.has("whisper: stream slot has null dst tensor"));
    // The buffer goes before the backend that allocated it.
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

}  // namespace

}  // namespace bin_loader_test
