/*
 * Supplies a scripted model family that goes through the same load, session and run entries as a
 * real one. A model comes either from load(), which reads capabilities, languages and an optional
 * weight tensor from a file, or from make_model(), which reads nothing. init_context() ties a
 * session to that model, and run() then follows the model's Script to abort, throw, fail, truncate
 * or install a fixed result. The static_casts to TestModel rely on the model having been built
 * here.
 */
#include "support/test_arch.h"

#include <new>
#include <stdexcept>
#include <vector>

#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace harkwell::testing {

namespace {

void fixed_caps(TestModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = HARKWELL_TIMESTAMPS_SEGMENT;
    m.caps.translate = false;
    m.features = 1u << 3;
}

// Loads "test.weight" ([n] F32, n from stt.harkwell_test.n) onto the chosen backend and sums it, which is
// the whole road a family's weights take.
harkwell_status load_weights(TestModel & m, const Loader & loader, const harkwell_model_load_params * params) {
    // The tensor is optional: without it weight_sum stays 0 and run() answers with the script's
    // text.
    if (gguf_find_tensor(loader.gguf, "test.weight") < 0) return HARKWELL_OK;
    uint32_t n = 0;
    if (harkwell_status s = read_required_u32_kv(loader.gguf, "stt.harkwell_test.n", "harkwell_test", n); s != 0)
        return s;
    gguf_context * g = nullptr;
    if (harkwell_status s = m.weights.open(loader.path.c_str(), g); s != 0) return s;
    core::Binder b(m.weights.ctx, "harkwell_test");
    ggml_tensor * w = b.req("test.weight", {GGML_TYPE_F32}, {n});
    harkwell_status status = b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
    if (status == HARKWELL_OK)
        status = load_common::init_backends(params ? params->backend : 0, params ? params->device : nullptr,
                                            "harkwell_test", m.weights.plan);
    // g is still this function's to free when binding or backend setup failed. Once finish_load
    // has been given it, it is not touched here again.
    if (status == HARKWELL_OK) {
        status = m.weights.finish_load(loader.path.c_str(), g, "harkwell_test");
    } else {
        gguf_free(g);
    }
    if (status != HARKWELL_OK) return status;
    m.backend = m.weights.plan.primary;
    m.backend_name = ggml_backend_name(m.weights.plan.primary);
    std::vector<float> host(n);
    // The weights may live in device memory, so they are copied to the host before summing. This
    // has to wait until finish_load has succeeded.
    ggml_backend_tensor_get(w, host.data(), 0, n * sizeof(float));
    for (float v : host) m.weight_sum += v;
    return HARKWELL_OK;
}

harkwell_status load(Loader & loader, const harkwell_model_load_params * params, harkwell_model ** out) {
    auto * m = new TestModel();
    *out = m;  // the core destroys it on failure
    m->ops = &arch;
    m->variant = loader.variant.empty() ? "test-default" : loader.variant;
    // The defaults go in before the file's keys are read, so they cannot overwrite a capability
    // that read_capability_kv stores.
    fixed_caps(*m);
    if (harkwell_status s = read_capability_kv(loader.gguf, m->caps); s != 0) return s;
    if (harkwell_status s = read_languages_kv(loader.gguf, *m); s != 0) return s;
    if (harkwell_status s = load_weights(*m, loader, params); s != 0) return s;
    return HARKWELL_OK;
}

harkwell_status init_context(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out) {
    // Comparing the ops pointer keeps other families' models out, which matters because run()
    // casts the model to TestModel unchecked.
    if (model == nullptr || (model->ops != &arch && model->ops != &arch_minimal)) return HARKWELL_ERR_INVALID_ARGUMENT;
    auto * s = new TestSession();
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // n_ctx is read only when the caller's struct_size is at least 20. A shorter struct gets 0 and
    // the field is left untouched.
    s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    *out = s;
    return HARKWELL_OK;
}

// Only the full, raw and segment texts follow the argument; the words and tokens are hello and
// world whatever it says. Entries are appended, so the session's lists must be empty on entry for
// the indexes 0 and 1 to hold.
void install(harkwell_session & s, const std::string & text) {
    s.full_text = text;
    s.raw_text = text;
    s.segments.push_back({.text = text, .t0_ms = 0, .t1_ms = 1000, .word_begin = 0, .n_words = 2, .token_begin = 0,
                          .n_tokens = 2, .speaker = 1});
    s.words.push_back({.text = "hello", .t0_ms = 0, .t1_ms = 500, .segment_index = 0, .token_begin = 0, .n_tokens = 1});
    s.words.push_back({.text = "world", .t0_ms = 500, .t1_ms = 1000, .segment_index = 0, .token_begin = 1, .n_tokens = 1});
    s.tokens.push_back({.id = 7, .text = "hello", .confidence = 0.5f, .t0_ms = 0, .t1_ms = 500, .segment_index = 0, .word_index = 0});
    s.tokens.push_back({.id = 8, .text = "world", .confidence = 0.25f, .t0_ms = 500, .t1_ms = 1000, .segment_index = 0, .word_index = 1});
    s.speaker_segments.push_back({.t0_ms = 0, .t1_ms = 1000, .speaker = 1, .score = 0.0f});
    s.detected_language = "en";
    s.returned_timestamps = HARKWELL_TIMESTAMPS_SEGMENT;
    s.frontend_us = 1500;
    s.encode_us = 2500;
    s.decode_us = 3500;
    s.has_result = true;
}

harkwell_status run(harkwell_session * s, const float *, int32_t, const harkwell_run_params *) {
    auto & m = static_cast<TestModel &>(*s->model);
    // Counted before the abort check, so an aborted run counts too.
    ++m.runs;
    const Script & sc = m.script;
    if (sc.honour_abort && s->abort_requested()) {
        s->aborted = true;
        return HARKWELL_ERR_ABORTED;
    }
    // Something in the scratch, so its release can be seen.
    s->compute_ctx = ggml_init({.mem_size = 1024, .mem_buffer = nullptr, .no_alloc = true});
    // The order sets which script field wins: raise comes before truncate, and truncate before
    // status. Throwing 42 gives the caller an exception that is not a std::exception.
    switch (sc.raise) {
    case Script::Throw::Standard: throw std::runtime_error("boom");
    case Script::Throw::OutOfMemory: throw std::bad_alloc();
    case Script::Throw::Unknown: throw 42;
    case Script::Throw::None: break;
    }
    if (sc.truncate) {
        install(*s, sc.text);
        s->truncated = true;
        return HARKWELL_ERR_OUTPUT_TRUNCATED;
    }
    if (sc.status != HARKWELL_OK) return sc.status;
    // Loaded weights show up in the text with the fraction cut off: a sum of 6.5 gives 6.
    install(*s, m.weight_sum != 0.0f ? std::to_string(static_cast<int>(m.weight_sum)) : sc.text);
    return HARKWELL_OK;
}

bool accepts_ext_kind(const harkwell_model * model, harkwell_ext_slot slot, uint32_t kind) {
    if (model == nullptr || slot != HARKWELL_EXT_SLOT_RUN) return false;
    for (uint32_t k : static_cast<const TestModel *>(model)->script.accepted_kinds)
        if (k == kind) return true;
    return false;
}

harkwell_status run_validate(harkwell_session * s, const harkwell_run_params * p) {
    if (!static_cast<const TestModel *>(s->model)->script.validate_whrn) return HARKWELL_OK;
    return harkwell_ext_check(p->ext, HARKWELL_EXT_WHRN, 80);
}

std::vector<const ArchOps *> make_table() {
    std::vector<const ArchOps *> t(arch_table().begin(), arch_table().end());
    t.push_back(&arch);
    t.push_back(&arch_minimal);
    return t;
}

}  // namespace

const ArchOps arch = {
    .name = kArchName,
    .load = load,
    .init_context = init_context,
    .run = run,
    .accepts_ext_kind = accepts_ext_kind,
    .run_validate = run_validate,
};

const ArchOps arch_minimal = {
    .name = "harkwell_test_minimal",
    .init_context = init_context,
    .run = run,
};

std::span<const ArchOps * const> table() {
    // Built on the first call and kept until the process ends, so the returned span stays valid.
    static const std::vector<const ArchOps *> t = make_table();
    return t;
}

// The caller gets a raw pointer and has to see to its destruction.
TestModel * make_model(const ArchOps * ops) {
    auto * m = new TestModel();
    m->ops = ops;
    m->variant = "test-default";
    fixed_caps(*m);
    return m;
}

}  // namespace harkwell::testing
