#pragma once
// One model file taken through every road a caller has: load, session, a run, a batch of two through the
// family's table, and a stream fed in half-second pieces where the family streams, finalized even after a piece
// failed (as a caller would); or loaded once and run on several sessions at once. Shared by the fuzz test (a few
// mutants per family) and the mutant runner (thousands, one process each).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/arch.h"
#include "harkwell.h"

namespace harkwell::family_test {

struct RoadStatuses {
    int load = -1;  // -1: not reached
    int run = -1;
    int batch = -1;
    int batch_again = -1;
    int stream = -1;
    harkwell_timings run_split{};  // the run road's own split (front end, encoder, decode), when it ran
};

// A clip that is not silence: a few tones and a little noise, the same every time.
inline std::vector<float> test_clip(double seconds) {
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000.0));
    uint32_t x = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        const float t = static_cast<float>(i) / 16000.0f;
        pcm[i] = 0.08f * std::sin(6.2831853f * 220.0f * t) + 0.05f * std::sin(6.2831853f * 1250.0f * t) +
                 0.02f * (static_cast<float>(x >> 8) / 16777216.0f - 0.5f);
    }
    return pcm;
}

inline bool known_status(int s) { return s >= 0 && s <= 18; }

// Told after each road: its name, its status and its wall time in seconds.
using RoadReport = std::function<void(const char *, int, double)>;
// Given the session after the last road, before it is freed.
using SessionHook = std::function<void(harkwell_session *)>;

inline RoadStatuses take_every_road(const std::string & path, const std::vector<float> & clip, int32_t n_threads = 1,
                                    const RoadReport & report = nullptr, const SessionHook & last = nullptr) {
    RoadStatuses r;
    auto t0 = std::chrono::steady_clock::now();
    auto told = [&](const char * name, int status) {
        const auto t1 = std::chrono::steady_clock::now();
        if (report) report(name, status, std::chrono::duration<double>(t1 - t0).count());
        t0 = t1;
    };
    harkwell_model * model = nullptr;
    r.load = harkwell_model_load_file(path.c_str(), nullptr, &model);
    told("load", r.load);
    if (r.load != HARKWELL_OK) return r;
    harkwell_session_params sp;
    harkwell_session_params_init(&sp);
    sp.n_threads = n_threads;
    harkwell_session * session = nullptr;
    const harkwell_status init = harkwell_session_init(model, &sp, &session);
    if (init != HARKWELL_OK) {
        r.run = init;
        harkwell_model_free(model);
        return r;
    }
    told("session", init);
    r.run = harkwell_run(session, clip.data(), static_cast<int32_t>(clip.size()), nullptr);
    told("run", r.run);
    harkwell_timings_init(&r.run_split);
    harkwell_get_timings(session, &r.run_split);
    const ArchOps * ops = find_arch(harkwell_model_arch_string(model));
    if (ops != nullptr && ops->run_batch != nullptr) {
        // The whole clip and its first second, so a batch pads one of them.
        const int32_t second = std::min<int32_t>(16000, static_cast<int32_t>(clip.size()));
        const float * pcm[] = {clip.data(), clip.data()};
        const int32_t counts[] = {static_cast<int32_t>(clip.size()), second};
        r.batch = ops->run_batch(session, pcm, counts, 2, nullptr);
        told("batch", r.batch);
        r.batch_again = ops->run_batch(session, pcm + 1, counts + 1, 1, nullptr);
        told("batch_again", r.batch_again);
    }
    if (ops != nullptr && ops->stream_begin != nullptr && ops->stream_feed != nullptr && ops->stream_finalize != nullptr) {
        harkwell_stream_params stream{sizeof(harkwell_stream_params), nullptr};
        harkwell_run_params rp;
        harkwell_run_params_init(&rp);
        r.stream = ops->stream_validate != nullptr ? ops->stream_validate(session, &rp, &stream) : HARKWELL_OK;
        if (r.stream == HARKWELL_OK) r.stream = ops->stream_begin(session, &rp, &stream);
        const bool begun = r.stream == HARKWELL_OK;
        harkwell_stream_update u{};
        u.struct_size = sizeof u;
        for (size_t at = 0; r.stream == HARKWELL_OK && at < clip.size(); at += 8000) {
            const auto n = static_cast<int32_t>(std::min<size_t>(8000, clip.size() - at));
            r.stream = ops->stream_feed(session, clip.data() + at, n, &u);
        }
        if (begun) {
            const int finalized = ops->stream_finalize(session, &u);
            if (r.stream == HARKWELL_OK) r.stream = finalized;
        }
        if (ops->stream_reset != nullptr) ops->stream_reset(session);
        told("stream", r.stream);
    }
    if (last) last(session);
    harkwell_session_free(session);
    harkwell_model_free(model);
    return r;
}

// A run and then a stream (where the family streams) on one session: the statuses and the texts they left.
struct SessionOutcome {
    int run = -1;
    int stream = -1;
    std::string run_text, stream_text;
    bool operator==(const SessionOutcome &) const = default;
};

inline SessionOutcome run_and_stream(harkwell_session * session, const ArchOps * ops, const std::vector<float> & clip) {
    SessionOutcome o;
    o.run = harkwell_run(session, clip.data(), static_cast<int32_t>(clip.size()), nullptr);
    o.run_text = harkwell_full_text(session);
    if (ops == nullptr || ops->stream_begin == nullptr || ops->stream_feed == nullptr || ops->stream_finalize == nullptr)
        return o;
    harkwell_stream_params stream{sizeof(harkwell_stream_params), nullptr};
    harkwell_run_params rp;
    harkwell_run_params_init(&rp);
    harkwell_stream_update u{};
    u.struct_size = sizeof u;
    o.stream = ops->stream_begin(session, &rp, &stream);
    for (size_t at = 0; o.stream == HARKWELL_OK && at < clip.size(); at += 8000)
        o.stream = ops->stream_feed(session, clip.data() + at, static_cast<int32_t>(std::min<size_t>(8000, clip.size() - at)), &u);
    if (o.stream == HARKWELL_OK) o.stream = ops->stream_finalize(session, &u);
    o.stream_text = harkwell_full_text(session);
    if (ops->stream_reset != nullptr) ops->stream_reset(session);
    return o;
}

struct ConcurrentStatuses {
    int load = -1;
    int session = -1;                       // the first session that could not be made, its status
    std::vector<SessionOutcome> sessions;   // one per session, in order
    bool agree() const {
        for (const SessionOutcome & o : sessions)
            if (!(o == sessions.front())) return false;
        return true;
    }
};

// The file loaded once and its sessions run at once on threads of their own, each a run and a stream: every
// session must answer what the others do (sessions of one model share nothing a run writes).
inline ConcurrentStatuses take_concurrent_road(const std::string & path, const std::vector<float> & clip,
                                               int n_sessions = 4, int32_t n_threads = 2) {
    ConcurrentStatuses r;
    harkwell_model * model = nullptr;
    r.load = harkwell_model_load_file(path.c_str(), nullptr, &model);
    if (r.load != HARKWELL_OK) return r;
    const ArchOps * ops = find_arch(harkwell_model_arch_string(model));
    std::vector<harkwell_session *> sessions(static_cast<size_t>(n_sessions), nullptr);
    harkwell_session_params sp;
    harkwell_session_params_init(&sp);
    sp.n_threads = n_threads;
    for (harkwell_session *& s : sessions) {
        const harkwell_status st = harkwell_session_init(model, &sp, &s);
        if (st != HARKWELL_OK && r.session < 0) r.session = st;
    }
    if (r.session < 0) {
        r.sessions.resize(sessions.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < sessions.size(); ++i)
            threads.emplace_back([&, i] { r.sessions[i] = run_and_stream(sessions[i], ops, clip); });
        for (std::thread & t : threads) t.join();
    }
    for (harkwell_session * s : sessions) harkwell_session_free(s);
    harkwell_model_free(model);
    return r;
}

}  // namespace harkwell::family_test
