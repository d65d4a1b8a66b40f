// Canary prompts: language codes to ids, advertised translation pairs, and the two prompt layouts.
#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "models/canary/canary.h"

namespace harkwell::canary {

// Looks a code up by exact, case-sensitive match and returns the id at the same index, or -1 for a
// null or unlisted code. Callers test for a negative result.
int find_language_id(const CanaryHParams & hp, const char * code) {
    if (code == nullptr) return -1;
    // The two lists are parallel, so the shorter one bounds the search: with five codes and four
    // ids the fifth code is reported as not found instead of reading past the ids.
    const size_t n = std::min(hp.lang_codes.size(), hp.lang_ids.size());
    for (size_t i = 0; i < n; ++i)
        if (hp.lang_codes[i] == code) return hp.lang_ids[i];
    return -1;
}

// Decides whether a direction is advertised. An empty pair list means no restriction, and that
// test comes first, so even null codes pass then.
bool translation_pair_allowed(const CanaryHParams & hp, const char * source, const char * target) {
    if (hp.translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    // Pairs are directional text keys: with "en>de" listed, en to de matches and de to en does
    // not.
    const std::string key = std::string(source) + ">" + target;
    for (const std::string & p : hp.translation_pairs)
        if (p == key) return true;
    return false;
}

// Builds the five-id layout: start, source, task, target, punctuation. An empty vector is the
// failure signal, returned when a needed id is negative.
std::vector<int32_t> build_prompt_canary(const CanaryHParams & hp, int src_id, int tgt_id, const char * task, bool pnc) {
    if (hp.startoftranscript_id < 0 || src_id < 0 || tgt_id < 0) return {};
    // An explicit "translate" task wins, and otherwise differing languages select translation.
    // Both routes fall back to transcribe_id when the vocabulary has no translate_id.
    int task_id;
    if (task != nullptr && std::strcmp(task, "translate") == 0)
        task_id = hp.translate_id >= 0 ? hp.translate_id : hp.transcribe_id;
    else
        task_id = src_id != tgt_id && hp.translate_id >= 0 ? hp.translate_id : hp.transcribe_id;
    const int punct = pnc ? hp.pnc_id : hp.nopnc_id;
    if (task_id < 0 || punct < 0) return {};
    return {hp.startoftranscript_id, src_id, task_id, tgt_id, punct};
}

std::vector<int32_t> build_prompt_canary2(const CanaryModel & m, const CanaryHParams & hp, int src_id, int tgt_id,
                                          const char * /*task*/, bool pnc) {
    if (hp.startofcontext_id < 0 || hp.startoftranscript_id < 0 || src_id < 0 || tgt_id < 0) return {};
    std::vector<int32_t> out;
    if (hp.single_sp) {
        const int sp = m.tok.find("\u2581");
        if (sp < 0) return {};
        out.push_back(sp);
    }
    const int emo = m.tok.find("<|emo:undefined|>");
    const int punct = pnc ? hp.pnc_id : hp.nopnc_id;
    // Every slot is positional, so one missing control id fails the whole prompt rather than
    // shifting the ids after it.
    if (emo < 0 || punct < 0 || hp.noitn_id < 0 || hp.notimestamp_id < 0 || hp.nodiarize_id < 0) return {};
    out.insert(out.end(), {hp.startofcontext_id, hp.startoftranscript_id, emo, src_id, tgt_id, punct, hp.noitn_id,
                           hp.notimestamp_id, hp.nodiarize_id});
    return out;
}

// Fills in defaults so that later steps need no null checks: null params give English
// transcription with punctuation.
PromptRequest resolve_request(const harkwell_run_params * p) {
    PromptRequest r;
    r.source = p != nullptr && p->language != nullptr ? p->language : "en";
    if (p != nullptr && p->task == 1) {
        // A translation request without a target keeps the source as target, and the pair check in
        // resolve_prompt then sees a key such as "en>en".
        r.target = p->target_language != nullptr ? p->target_language : r.source;
        r.task = "translate";
        r.translate = true;
    } else {
        r.target = r.source;
        r.task = "asr";
    }
    // Punctuation stays on for every value except 1.
    r.pnc = p == nullptr || p->pnc != 1;
    return r;
}

// Turns run parameters into prompt ids. The log flag affects messages, not the returned status,
// and the language and pair refusals leave out untouched.
harkwell_status resolve_prompt(const CanaryModel & m, const harkwell_run_params * params, std::vector<int32_t> & out,
                               bool log) {
    const CanaryHParams & hp = m.hp;
    const PromptRequest r = resolve_request(params);
    const int src = find_language_id(hp, r.source.c_str());
    if (src < 0) {
        if (log)
            log_msg(HARKWELL_LOG_ERROR, "canary run: source language '%s' has no token id (model supports %zu langs)",
                    r.source.c_str(), hp.lang_codes.size());
        return HARKWELL_ERR_UNSUPPORTED_LANGUAGE;
    }
    const int tgt = find_language_id(hp, r.target.c_str());
    if (tgt < 0) {
        if (log)
            log_msg(HARKWELL_LOG_ERROR, "canary run: target language '%s' has no token id (model supports %zu langs)",
                    r.target.c_str(), hp.lang_codes.size());
        return HARKWELL_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (r.translate && !translation_pair_allowed(hp, r.source.c_str(), r.target.c_str())) {
        if (log)
            log_msg(HARKWELL_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", r.source.c_str(),
                    r.target.c_str());
        return HARKWELL_ERR_UNSUPPORTED_LANGUAGE;
    }
    // An unknown format clears out, so it ends in the same empty-prompt error as a builder that
    // lacked an id.
    if (hp.prompt_format == "canary2")
        out = build_prompt_canary2(m, hp, src, tgt, r.task.c_str(), r.pnc);
    else if (hp.prompt_format == "canary")
        out = build_prompt_canary(hp, src, tgt, r.task.c_str(), r.pnc);
    else
        out.clear();
    if (out.empty()) {
        if (log) log_msg(HARKWELL_LOG_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::canary
