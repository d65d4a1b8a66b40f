// Weight binding by name, streaming tensor data from the file, small F32 tables and the CPU promotion of
// pointwise-convolution weights.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/backend.h"
#include "core/encdec/encdec_layer.h"
#include "core/blocks/gated_layers.h"
#include "core/blocks/transformer.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace weights_test {

using namespace harkwell::testing;

namespace {

// A metadata-only context holding one tensor of the given type and extents.
struct MetaCtx {
    // The context is created with no_alloc set, so the tensor has a type, extents and a name but
    // no data. That is enough for checks that read metadata, and the room for four tensor headers
    // leaves slack for the single one made.
    explicit MetaCtx(ggml_type type, std::vector<int64_t> ne) {
        ctx = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
        // The rank is the length of ne, and ggml fills the extents beyond it with 1. A tensor made
        // from {512, 80, 1, 1} therefore looks the same to a reader of ne as one made from {512,
        // 80}.
        ggml_tensor * t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, "w");
    }
    ~MetaCtx() { ggml_free(ctx); }
    // Owned by this struct and freed with it, so a tensor found in it must not be used once the
    // MetaCtx has gone out of scope.
    ggml_context * ctx;
};

// A table of lookups for the tensor "w" under the label "lbl". A failing row must give null
// together with exactly one log line, compared in full, so changing the wording of a message in
// find_tensor means changing it here too.
TEST(FindTensor, TypeShapeAndRankChecks) {
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const struct {
        const char * name;
        ggml_type type;
        std::vector<int64_t> ne;
        std::vector<ggml_type> allowed;
        // May leave out trailing extents of 1. An extent beyond the end of this list has to be 1,
        // so {512} against {512, 80} is refused for ne[1]=80, and a list must hold one to four
        // entries.
        std::vector<int64_t> expected;
        const char * message;  // null: found
    } rows[] = {
        {"exact", GGML_TYPE_F32, {512, 80}, f32, {512, 80}, nullptr},
        {"trailing ones", GGML_TYPE_F32, {512, 80, 1, 1}, f32, {512, 80}, nullptr},
        {"rank too high", GGML_TYPE_F32, {512, 80}, f32, {512},
         "lbl: tensor \"w\" has unexpected non-1 ne[1]=80 (rank too high)"},
        {"first mismatch only", GGML_TYPE_F32, {512, 80}, f32, {256, 40},
         "lbl: tensor \"w\" shape mismatch: expected ne[0]=256, got 512"},
        {"no expected dims", GGML_TYPE_F32, {4}, f32, {}, "lbl: bad expected_ne size 0 for \"w\""},
        {"five expected dims", GGML_TYPE_F32, {4}, f32, {4, 1, 1, 1, 1}, "lbl: bad expected_ne size 5 for \"w\""},
        {"empty type list", GGML_TYPE_F32, {4}, {}, {4}, "lbl: tensor \"w\" type mismatch: expected one of {}, got f32"},
        {"type not allowed", GGML_TYPE_F16, {4}, {GGML_TYPE_F32, GGML_TYPE_Q8_0}, {4},
         "lbl: tensor \"w\" type mismatch: expected one of {f32,q8_0}, got f16"},
    };
    for (const auto & r : rows) {
        MetaCtx meta(r.type, r.ne);
        // A new capture per row keeps the lines of earlier rows out of the count below.
        LogCapture logs;
        ggml_tensor * t = harkwell::weights::find_tensor(meta.ctx, "w", r.allowed, r.expected, "lbl");
        EXPECT_EQ(t != nullptr, r.message == nullptr) << r.name;
        if (r.message) {
            // Fatal on purpose: the next line indexes the first entry, which does not exist if
            // nothing was logged.
            ASSERT_EQ(logs.lines().size(), 1u) << r.name << "\n" << logs.dump();
            EXPECT_EQ(logs.lines()[0].second, r.message) << r.name;
        }
    }
    // A name the context lacks takes another path than the table rows: neither type nor shape can
    // be compared, and the message carries the name alone.
    MetaCtx meta(GGML_TYPE_F32, {4});
    LogCapture logs;
    EXPECT_EQ(harkwell::weights::find_tensor(meta.ctx, "absent", {GGML_TYPE_F32}, {4}, "lbl"), nullptr);
    EXPECT_EQ(logs.lines().at(0).second, "lbl: missing tensor \"absent\"");
}

// The list of allowed types in the mismatch message has a bounded length. Forty entries of "q4_K"
// joined by commas would take 40 * 4 + 39 = 199 characters, of which 191 may appear between the
// braces. The closing brace must survive the cut, because the count is taken from its position.
TEST(FindTensor, LongTypeListIsCut) {
    // I8 is not in the list built below, so the lookup is sure to reach the type message.
    MetaCtx meta(GGML_TYPE_I8, {4});
    std::vector<ggml_type> many;
    for (int i = 0; i < 40; ++i) many.push_back(GGML_TYPE_Q4_K);
    LogCapture logs;
    ASSERT_EQ(harkwell::weights::find_tensor(meta.ctx, "w", many, {4}, "lbl"), nullptr);
    const std::string line = logs.lines().at(0).second;
    const auto open = line.find('{');
    const auto close = line.find('}');
    EXPECT_EQ(close - open - 1, 191u) << line;
}

// Walks one Binder through a hit, a harmless miss and a failure. The order matters: ok() and
// unclaimed() are checked before the wrong shape is requested, since that request turns the binder
// to failed for good as far as this test looks.
TEST(Binder, RequiredOptionalAndClaims) {
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
    ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 4), "enc.0.w");
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8), "enc.0.b");
    ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3), "stray");
    harkwell::core::Binder b(ctx, "fam");
    // A successful request claims its tensor, which is why "enc.0.w" is absent from the unclaimed
    // list below while the other two are still on it, in the order they were created.
    EXPECT_NE(b.req(harkwell::core::Binder::name("enc.%d.w", 0), harkwell::core::matrix_types(), {8, 4}), nullptr);
    EXPECT_EQ(b.opt("enc.0.missing", {GGML_TYPE_F32}, {8}), nullptr);
    EXPECT_TRUE(b.ok()) << "an absent optional tensor does not fail the bind";
    EXPECT_EQ(b.unclaimed(), (std::vector<std::string>{"enc.0.b", "stray"}));
    {
        LogCapture logs;
        // The tensor exists with 8 elements but 4 are asked for. Optional covers absence and not a
        // wrong shape, so this returns null as the absent tensor did, yet also logs and fails the
        // binder.
        EXPECT_EQ(b.opt("enc.0.b", {GGML_TYPE_F32}, {4}), nullptr);
        EXPECT_TRUE(logs.has("expected ne[0]=4, got 8")) << logs.dump();
    }
    EXPECT_FALSE(b.ok()) << "a present optional tensor of the wrong shape fails";
    EXPECT_EQ(b.first_error(), "enc.0.b");
    // The count covers tensors that were bound: "enc.0.w" is the one success, while the absent
    // tensor and the misshapen one add nothing.
    EXPECT_EQ(b.bound(), 1);
    ggml_free(ctx);
}

// A metadata-only context of F32 tensors by name and extents.
ggml_context * meta_of(const std::vector<std::pair<std::string, std::vector<int64_t>>> & tensors) {
    // Metadata only, as in MetaCtx, but the caller owns the result and must free it. The size
    // follows the number of tensors because a ggml context does not grow once it is created.
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * (tensors.size() + 1), nullptr, true});
    for (const auto & [name, ne] : tensors)
        ggml_set_name(ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data()), name.c_str());
    return ctx;
}

// One encoder block's tensors under "enc.blocks.0", d = 4, f = 8, with or without the key's bias.
std::vector<std::pair<std::string, std::vector<int64_t>>> encoder_block(bool key_bias) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> t;
    // Adds a weight and, unless told otherwise, a bias whose length is the output width of the
    // layer. ggml puts the input width in ne[0], so fc1 with {4, 8} maps 4 to 8 and needs a bias
    // of 8, while fc2 with {8, 4} needs one of 4. Eight stems give 16 tensors, or 15 without the
    // key's bias.
    const auto part = [&](const std::string & stem, std::vector<int64_t> ne, int64_t bias, bool with_bias = true) {
        t.push_back({"enc.blocks.0." + stem + ".weight", std::move(ne)});
        if (with_bias) t.push_back({"enc.blocks.0." + stem + ".bias", {bias}});
    };
    part("norm_attn", {4}, 4);
    part("attn.q", {4, 4}, 4);
    part("attn.k", {4, 4}, 4, key_bias);
    part("attn.v", {4, 4}, 4);
    part("attn.out", {4, 4}, 4);
    part("norm_ffn", {4}, 4);
    part("ffn.fc1", {4, 8}, 8);
    part("ffn.fc2", {8, 4}, 4);
    return t;
}

TEST(Binder, EncoderBlockTableInOrder) {
    namespace tf = harkwell::transformer;
    const struct {
        const char * name;
        bool file_key_bias, bind_key_bias;
        const char * dropped;      // a tensor the file lacks, or none
        const char * first_error;  // "" when the block binds
        int bound;
    } rows[] = {
        {"without key bias", false, false, nullptr, "", 15},
        {"with key bias", true, true, nullptr, "", 16},
        {"a key bias the file lacks", false, true, nullptr, "enc.blocks.0.attn.k.bias", 5},
        {"a key bias nobody asks for stays unclaimed", true, false, nullptr, "", 15},
        {"a missing product stops the bind", false, false, "enc.blocks.0.ffn.fc1.weight",
         "enc.blocks.0.ffn.fc1.weight", 11},
    };
    for (const auto & r : rows) {
        auto tensors = encoder_block(r.file_key_bias);
        // Dropping by exact name leaves the order of the remaining tensors alone, so a row differs
        // from the full block in that one entry.
        if (r.dropped != nullptr) std::erase_if(tensors, [&](const auto & t) { return t.first == r.dropped; });
        ggml_context * ctx = meta_of(tensors);
        LogCapture logs;
        harkwell::core::Binder b(ctx, "fam", true);
        tf::EncoderBlockView v;
        tf::bind_encoder_block(b, "enc.blocks.0", 4, 8, harkwell::core::matrix_types(), {.key_bias = r.bind_key_bias}, v);
        EXPECT_EQ(b.first_error(), r.first_error) << r.name;
        EXPECT_EQ(b.bound(), r.bound) << r.name;
        // An empty first_error starts with the terminating zero, so dereferencing it yields false
        // and no line is expected. A failure logs once, even though later requests follow on the
        // same binder.
        EXPECT_EQ(logs.lines().size(), *r.first_error ? 1u : 0u) << r.name << "\n" << logs.dump();
        // The view is examined after a complete bind alone, since a failed one may leave fields
        // unset.
        if (b.ok()) {
            EXPECT_EQ(v.k_b != nullptr, r.bind_key_bias) << r.name;
            EXPECT_NE(v.fc2_b, nullptr) << r.name;
            // An extra bias in the file is not an error. It shows up as the one unclaimed tensor,
            // which lets a caller report it.
            EXPECT_EQ(b.unclaimed().size(), r.file_key_bias && !r.bind_key_bias ? 1u : 0u) << r.name;
        }
        ggml_free(ctx);
    }
}

// The layer count is input that may be far larger than the file. Binding has to end at the first
// layer that is incomplete, so a count of 1 << 30 costs no more than a count of 3 and gives the
// same two layers and the same first error.
TEST(Binder, DecoderLayersStopAtTheFirstMissingLayerWhateverTheCount) {
    namespace ed = harkwell::encdec;
    // Two layers of width 4 and feed-forward 8 whose keys carry no bias.
    std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
    for (int l = 0; l < 2; ++l) {
        const std::string p = "dec." + std::to_string(l) + ".";
        for (const char * norm : {"n1", "n2", "n3"}) {
            tensors.push_back({p + norm + ".weight", {4}});
            tensors.push_back({p + norm + ".bias", {4}});
        }
        for (const char * a : {"sa", "ca"})
            for (const char * part : {"q", "k", "v", "o"}) {
                tensors.push_back({p + a + "." + part + ".weight", {4, 4}});
                // The comparison goes through std::string because comparing the two char pointers
                // would compare addresses and not text.
                if (std::string(part) != "k") tensors.push_back({p + a + "." + part + ".bias", {4}});
            }
        tensors.push_back({p + "up.weight", {4, 8}});
        tensors.push_back({p + "up.bias", {8}});
        tensors.push_back({p + "down.weight", {8, 4}});
        tensors.push_back({p + "down.bias", {4}});
    }
    // The first entry is a printf pattern for the layer index, and the stems are appended to it,
    // so layer 1 with "ca.k" gives "dec.1.ca.k.weight". The closing false goes with a file that
    // has no bias for either key; k_b is checked to be null below.
    static constexpr ed::PrenormNames kNames{"dec.%d.", "n1", "sa.q", "sa.k", "sa.v", "sa.o", "n2", "ca.q", "ca.k",
                                             "ca.v", "ca.o", "n3", "up", "down", false};
    ggml_context * ctx = meta_of(tensors);
    const struct {
        int n_layers;
        // Layers left in the vector after the call. It equals the number of complete layers found,
        // also when the bind fails.
        size_t kept;
        const char * first_error;
    } rows[] = {{2, 2, ""}, {1, 1, ""}, {3, 2, "dec.2.n1.weight"}, {1 << 30, 2, "dec.2.n1.weight"}};
    for (const auto & r : rows) {
        LogCapture logs;
        harkwell::core::Binder b(ctx, "fam", true);
        // The vector starts with five empty layers, so the expected sizes of 2 and 1 also show
        // that earlier contents are dropped and not appended to.
        std::vector<ed::PrenormLayer> layers(5);
        ed::bind_prenorm_layers(b, kNames, r.n_layers, 4, 8, harkwell::core::matrix_types(), layers);
        EXPECT_EQ(layers.size(), r.kept) << r.n_layers;
        EXPECT_EQ(b.first_error(), r.first_error) << r.n_layers;
        if (r.kept == 2) {
            EXPECT_EQ(layers[1].self_attn.k_b, nullptr);
            // The views hold pointers into the context and no copies, so the context must outlive
            // the layers. One context serves the four rows and is freed after the loop.
            EXPECT_EQ(layers[1].cross_attn.k_w, ggml_get_tensor(ctx, "dec.1.ca.k.weight"));
            EXPECT_EQ(layers[1].ff_out_b, ggml_get_tensor(ctx, "dec.1.down.bias"));
        }
    }
    ggml_free(ctx);
}

// Two gated decoder layers under "dec.layers.<l>.", hidden 4, heads 2 x 2 (one kv head), feed-forward 8.
std::vector<std::pair<std::string, std::vector<int64_t>>> gated_layers(bool qk_norm) {
    // Nine tensors per layer, or eleven with the q/k norms, hence the bound counts of 18 and 22 in
    // the table test. The k and v outputs are 1 kv head * 2 = 2 wide against 2 * 2 = 4 for q, and
    // the q/k norms span one head, so they have 2 elements.
    std::vector<std::pair<std::string, std::vector<int64_t>>> t;
    for (int l = 0; l < 2; ++l) {
        const std::string p = "dec.layers." + std::to_string(l) + ".";
        const auto add = [&](const char * part, std::vector<int64_t> ne) { t.push_back({p + part + ".weight", ne}); };
        add("norm_attn", {4});
        add("norm_ffn", {4});
        add("attn.q", {4, 4});
        add("attn.k", {4, 2});
        add("attn.v", {4, 2});
        add("attn.o", {4, 4});
        if (qk_norm) {
            add("attn.q_norm", {2});
            add("attn.k_norm", {2});
        }
        add("ffn.gate", {4, 8});
        add("ffn.up", {4, 8});
        add("ffn.down", {8, 4});
    }
    return t;
}

// The row with a missing k_norm binds the 11 tensors of layer 0 and 7 of layer 1 before it fails,
// which gives 18. The row with mixed gate and up types also reports 18, but there nothing is
// missing: the binds succeed and the type check still refuses the layer.
TEST(Binder, GatedLayersByTable) {
    namespace cl = harkwell::causal_lm;
    // The format is supplied by the caller and takes the layer index and the two ggml type
    // numbers, gate first. F32 is 0 and F16 is 1, which gives "(0 vs 1)". A null format turns the
    // check off, as the last row shows.
    const char * kMismatch = "fam: ffn gate/up dtype mismatch at layer %d (%d vs %d)";
    const struct {
        const char * name;
        bool file_qk_norm, bind_qk_norm;
        const char * dropped;  // a tensor the file lacks, or none
        bool f16_up;           // layer 1's up is F16, its gate F32
        const char * mismatch;
        harkwell_status status;
        const char * line;  // the one log line, or none
        int bound;
    } rows[] = {
        {"with q/k norms", true, true, nullptr, false, kMismatch, HARKWELL_OK, nullptr, 22},
        {"without", false, false, nullptr, false, kMismatch, HARKWELL_OK, nullptr, 18},
        {"a norm the file lacks ends the bind at its layer", true, true, "dec.layers.1.attn.k_norm.weight", false,
         kMismatch, HARKWELL_ERR_GGUF_LOAD, "dec.layers.1.attn.k_norm.weight", 18},
        {"gate and up of two types", false, false, nullptr, true, kMismatch, HARKWELL_ERR_GGUF_LOAD,
         "fam: ffn gate/up dtype mismatch at layer 1 (0 vs 1)", 18},
        {"left to the packing", false, false, nullptr, true, nullptr, HARKWELL_OK, nullptr, 18},
    };
    for (const auto & r : rows) {
        auto tensors = gated_layers(r.file_qk_norm);
        if (r.dropped != nullptr) std::erase_if(tensors, [&](const auto & t) { return t.first == r.dropped; });
        ggml_context * ctx = meta_of(tensors);
        // Changing the type in place works because the tensor is metadata without data behind it.
        // It happens before the Binder is created, so the bind sees the mixed types from the
        // start.
        if (r.f16_up) ggml_get_tensor(ctx, "dec.layers.1.ffn.up.weight")->type = GGML_TYPE_F16;
        LogCapture logs;
        harkwell::core::Binder b(ctx, "fam", true);
        std::vector<cl::GatedBlock> layers;
        const cl::GatedLayerTable table{.prefix = "dec.layers.%d.", .qk_norm = r.bind_qk_norm, .mismatch = r.mismatch};
        EXPECT_EQ(cl::bind_gated_layers(b, table, {4, 4, 2, 2, 8}, 2, layers), r.status) << r.name;
        EXPECT_EQ(b.bound(), r.bound) << r.name;
        EXPECT_EQ(logs.lines().size(), r.line != nullptr ? 1u : 0u) << r.name << "\n" << logs.dump();
        if (r.line != nullptr) {
            EXPECT_TRUE(logs.has(r.line)) << r.name << "\n" << logs.dump();
        }
        // layers[1] is read after success alone, as a failed bind need not leave a second layer.
        if (r.status == HARKWELL_OK) {
            EXPECT_EQ(layers[1].q_norm != nullptr, r.bind_qk_norm) << r.name;
            EXPECT_EQ(layers[1].ffn_down, ggml_get_tensor(ctx, "dec.layers.1.ffn.down.weight")) << r.name;
        }
        ggml_free(ctx);
    }
}

// Opens a GGUF with its tensor metadata and allocates its weights on the CPU backend.
struct Weights {
    // Opening with no_alloc fills ctx with tensor headers, and the backend then allocates memory
    // for them without loading any values; that is left to stream_tensor_data. If the file can't
    // be opened, ctx and buffer stay null, so tests check buffer before using the rest.
    explicit Weights(const std::string & path) {
        gguf = gguf_init_from_file(path.c_str(), {true, &ctx});
        backend = ggml_backend_cpu_init();
        if (ctx) buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    }
    // The buffer goes before the backend it was allocated from. The null checks cover a file that
    // did not open.
    ~Weights() {
        if (buffer) ggml_backend_buffer_free(buffer);
        if (ctx) ggml_free(ctx);
        if (gguf) gguf_free(gguf);
        ggml_backend_free(backend);
    }
    gguf_context * gguf = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// The check reads the second tensor, and its last element, so it fails if the offset of a tensor
// within the data section is ignored or its copy ends early.
TEST(StreamTensorData, FillsEveryTensor) {
    const std::string path = scratch_dir("stream_ok") + "/w.gguf";
    ASSERT_TRUE(GgufWriter().tensor_f32("a", {3}, {1, 2, 3}).tensor_f32("b", {2, 2}, {4, 5, 6, 7}).write(path));
    Weights w(path);
    ASSERT_NE(w.buffer, nullptr);
    ASSERT_EQ(harkwell::load_common::stream_tensor_data(path.c_str(), w.gguf, w.ctx, "lbl"), HARKWELL_OK);
    float b[4];
    ggml_backend_tensor_get(ggml_get_tensor(w.ctx, "b"), b, 0, sizeof b);
    EXPECT_EQ(b[3], 7.0f);
}

TEST(StreamTensorData, DataPastTheEndOfTheFileIsRefused) {
    const std::string dir = scratch_dir("stream_cut");
    const std::string path = dir + "/w.gguf";
    ASSERT_TRUE(GgufWriter().tensor_f32("a", {64}, std::vector<float>(64, 1.0f)).write(path));
    Weights w(path);  // metadata read from the whole file
    ASSERT_NE(w.buffer, nullptr);
    const std::string whole = read_file(path);
    // The 64 floats take 256 bytes, a multiple of GGUF's default alignment of 32, so no padding
    // follows them and removing 16 bytes cuts into the tensor. The metadata in w still promises
    // 256, which is the size the message reports.
    write_bytes(path, whole.substr(0, whole.size() - 16));  // the file shrinks after its metadata was read
    LogCapture logs;
    EXPECT_EQ(harkwell::load_common::stream_tensor_data(path.c_str(), w.gguf, w.ctx, "lbl"), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(logs.has("lbl: short read for tensor \"a\" (256 bytes)")) << logs.dump();
    // The metadata is already in memory, so a path that does not exist is first noticed when the
    // file is reopened for its data.
    EXPECT_EQ(harkwell::load_common::stream_tensor_data((dir + "/gone").c_str(), w.gguf, w.ctx, "lbl"),
              HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(logs.has("lbl: failed to reopen " + dir + "/gone for tensor data")) << logs.dump();
}

// Covers the result codes: 0 for success, 1 for an absent tensor, 2 for a type other than F32, 3
// for a wrong element count and 4 for a file that can't be opened. Callers can thus treat an
// absent table differently from a malformed one.
TEST(ReadF32Tensor, Codes) {
    const std::string path = scratch_dir("read_f32") + "/t.gguf";
    ASSERT_TRUE(GgufWriter()
                    .tensor_f32("frontend.window", {4}, {0.5f, 1, 1, 0.5f})
                    .tensor("half", GGML_TYPE_F16, {4})
                    .write(path));
    // With no context requested, the header alone is parsed. The values have to be read from the
    // file, which is why the call under test takes the path as well as the header.
    gguf_context * g = gguf_init_from_file(path.c_str(), {true, nullptr});
    ASSERT_NE(g, nullptr);
    // Starts with a stale value and is shared by the rows: a success must replace what was there
    // and a failure must leave it empty. The third row proves the latter, because the row before
    // it left four values.
    std::vector<float> out = {9};
    const struct {
        const char * name;
        // The element count to insist on. 0 accepts any count, so the first row passes with 4
        // elements, as does the second, which asks for 4, while 5 is refused.
        size_t expected;
        int want;
        const char * message;
    } rows[] = {
        {"frontend.window", 0, 0, nullptr},
        {"frontend.window", 4, 0, nullptr},
        {"frontend.window", 5, 3, "lbl: tensor \"frontend.window\" has 4 elements, expected 5"},
        {"absent", 0, 1, nullptr},
        {"half", 0, 2, "lbl: tensor \"half\" has type 1, expected F32 (0)"},
    };
    for (const auto & r : rows) {
        LogCapture logs;
        EXPECT_EQ(harkwell::load_common::read_f32_tensor_checked(g, path.c_str(), r.name, r.expected, "lbl", out), r.want)
            << r.name << " " << r.expected;
        EXPECT_EQ(out.size(), r.want == 0 ? 4u : 0u) << r.name;
        if (r.message) {
            EXPECT_TRUE(logs.has(r.message)) << logs.dump();
        }
    }
    // The header comes from the file that exists, so the tensor is found and passes its checks;
    // the failure arises when its data is read.
    EXPECT_EQ(harkwell::load_common::read_f32_tensor_checked(g, "/nonexistent/t.gguf", "frontend.window", 0, "lbl", out), 4);
    gguf_free(g);
}

// Three calls in sequence: two that must leave everything alone, then the one that promotes. The
// first two have to come first, since the last changes field and fills out_ctx and out_buf.
TEST(PromoteConvPw, CpuPrimaryGetsF32Copies) {
    const std::string path = scratch_dir("promote") + "/pw.gguf";
    std::vector<uint8_t> halves(8 * 2);
    // 1.5 has an exact half-precision form, so the value read back after promotion can be compared
    // for equality.
    const ggml_fp16_t one = ggml_fp32_to_fp16(1.5f);
    for (int i = 0; i < 8; ++i) std::memcpy(&halves[static_cast<size_t>(i) * 2], &one, 2);
    ASSERT_TRUE(GgufWriter().tensor("pw", GGML_TYPE_F16, {4, 2}, halves).write(path));
    Weights w(path);
    ASSERT_EQ(harkwell::load_common::stream_tensor_data(path.c_str(), w.gguf, w.ctx, "lbl"), HARKWELL_OK);
    ggml_tensor * field = ggml_get_tensor(w.ctx, "pw");
    // A slot pairs the address of the model's pointer with the F16 tensor it refers to now. The
    // address lets the call switch field to the F32 tensor, so code that reads field afterwards
    // needs no change.
    const std::vector<harkwell::load_common::F32Slot> slots = {{&field, field}};

    harkwell::BackendPlan plan;
    ggml_context * out_ctx = nullptr;
    ggml_backend_buffer_t out_buf = nullptr;
    // Not a CPU primary: nothing changes.
    plan.primary = w.backend;
    // The backend handle is a CPU one here too, so this shows that the choice follows primary_kind
    // and not the handle.
    plan.primary_kind = harkwell::BackendKind::Accel;
    EXPECT_EQ(harkwell::load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, slots, "lbl", out_ctx, out_buf), 0);
    EXPECT_EQ(field->type, GGML_TYPE_F16);
    EXPECT_EQ(out_ctx, nullptr);

    plan.primary_kind = harkwell::BackendKind::Cpu;
    // A CPU primary with nothing to promote also returns 0 and creates no context, so callers must
    // be ready for out_ctx to stay null after a success.
    EXPECT_EQ(harkwell::load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, {}, "lbl", out_ctx, out_buf), 0);
    EXPECT_EQ(out_ctx, nullptr);

    // Started after the two calls that do nothing, so the line found below comes from the
    // promotion itself.
    LogCapture logs;
    ASSERT_EQ(harkwell::load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, slots, "lbl", out_ctx, out_buf), 0);
    ASSERT_EQ(field->type, GGML_TYPE_F32);
    EXPECT_STREQ(ggml_get_name(field), "pw");
    float v[8];
    ggml_backend_tensor_get(field, v, 0, sizeof v);
    EXPECT_EQ(v[7], 1.5f);
    EXPECT_TRUE(logs.has("lbl: promoted 1 conv pointwise weights from F16 → F32 for CPU backend")) << logs.dump();
    // plan was declared after w and is destroyed before it. Emptying it leaves the backend to be
    // freed once, by the destructor of w.
    plan.primary = nullptr;  // the plan does not own the test's backend
    plan.backends.clear();
    // The promoted tensors belong to the caller through these two handles. They are released while
    // the backend in w still exists, and field must not be read after this point.
    ggml_backend_buffer_free(out_buf);
    ggml_free(out_ctx);
}

}  // namespace

}  // namespace weights_test
