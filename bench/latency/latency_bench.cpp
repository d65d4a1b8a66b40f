// How long a user waits after releasing the hotkey, for each model of the catalogue at full size: from the end of
// capture (the key's release) to the text handed to output, through the real engine path the program takes (the
// release handler, the queue, resampling, voice activity, the recogniser the program builds for the model, the
// punctuation model for Paraformer, the text steps), for speech of 2, 5 and 10 s, at 2 and 4 threads (each in a
// process of its own held to that many cores: harkwell takes as many threads as the process has cores; the ONNX
// recognisers take the two the program gives them).
//
// The models are random weights of the published sizes: tools/fixtures/make_full_size_models.py writes the ONNX
// ones, the family kit the GGUF ones (both at bench time, never committed). Random weights never end their
// text, so every recogniser writes what real speech of that length gives, about 4 tokens a second (Chinese
// dictation at four characters a second; --tokens-per-second): the GGUF models stop there through
// HARKWELL_MAX_NEW_TOKENS (plus the few tokens their transcripts open and close with), the Paraformer models'
// token count is that by construction, and SenseVoice has no decoder to stop.
//
// Each figure stands beside real time (the wait over the speech's length) and beside the machine's limit for the
// model: the sgemm floor of its own products (the GGUF models' read from their graphs, the ONNX models' from their
// published layout) on the same number of threads, plus, for the GGUF models, the tokens times a decode step's
// bytes over the read bandwidth at that thread count. Goal: within 1.5x of the limit. Every round times the path,
// then the floor and the bandwidth; a figure is the median over the rounds, a ratio the median of the rounds'.
//
//   latency_bench [--rounds=N] [--threads=2,4] [--seconds=2,5,10] [--models=zh,en,ctx,sensevoice,nano,qwen3]
//                 [--tokens-per-second=4]
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "full_models.h"
#include "core/session_scratch.h"
#include "dictation_rig.h"
#include "logging/log.h"
#include "model_store/catalog.h"
#include "models/funasr_nano/funasr_nano.h"
#include "models/qwen3_asr/qwen3_asr.h"
#include "transcribe/recognizers/harkwell_cpp_engine.h"
#include "transcribe/recognizers/onnx_engines.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using asr_model_type::AsrModelType;

struct Options {
    int rounds = 3;
    std::vector<int> threads{2, 4};
    std::vector<int> seconds{2, 5, 10};
    std::vector<std::string> models{"zh", "en", "ctx", "sensevoice", "nano", "qwen3"};
    double tokens_per_second = 4.0;
    int child_threads = 0;  // set in the child process of one thread count
};

struct ModelCase {
    const char * key;
    const char * label;
    AsrModelType type;
};
const ModelCase kModels[] = {
    {"zh", "Paraformer-large zh (ONNX int8)", AsrModelType::ParaformerChinese},
    {"en", "Paraformer-large en (ONNX int8)", AsrModelType::ParaformerEnglish},
    {"ctx", "Paraformer-large contextual (ONNX int8)", AsrModelType::ParaformerChineseContextual},
    {"sensevoice", "SenseVoice-Small (ONNX int8)", AsrModelType::SenseVoiceSmall},
    {"nano", "FunASR-Nano (GGUF Q8_0)", AsrModelType::FunAsrNano},
    {"qwen3", "Qwen3-ASR 1.7B (GGUF Q5_K_M)", AsrModelType::Qwen3Asr1_7B},
};

std::vector<int> ints(const std::string & text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string v; std::getline(in, v, ',');) out.push_back(std::atoi(v.c_str()));
    return out;
}

std::vector<std::string> words(const std::string & text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string v; std::getline(in, v, ',');) out.push_back(v);
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// ---- models ----

const fs::path kBase = bench::full_models_dir();

fs::path gguf_path(AsrModelType t) {
    return t == AsrModelType::FunAsrNano ? kBase / "fun-asr-nano-2512-q8-0" / "Fun-ASR-Nano-2512-Q8_0.gguf"
                                          : kBase / "qwen3-asr-1.7b-q5-k-m" / "Qwen3-ASR-1.7B-Q5_K_M.gguf";
}

// Tokens a GGUF model writes for `seconds` of speech: the text, plus what its transcripts open and close with
// (Qwen3-ASR: "language <name><asr_text>" and the end; FunASR-Nano: the end).
int gguf_tokens(AsrModelType t, double seconds, double rate) {
    return static_cast<int>(std::ceil(rate * seconds)) + (t == AsrModelType::Qwen3Asr1_7B ? 4 : 1);
}

// ---- the machine's limit ----

// The products of the ONNX recognisers, as make_full_size_models.py lays them out, for T feature frames.
void sanm_products(std::vector<bench::Gemm> & g, int T, int blocks, int d, int ffn, int heads, int d_in) {
    for (int b = 0; b < blocks; ++b) {
        g.push_back({T, 3 * d, b == 0 ? d_in : d, 1});
        g.push_back({T, d, d, 1});
        g.push_back({T, ffn, d, 1});
        g.push_back({T, d, ffn, 1});
        g.push_back({T, T, d / heads, heads});
        g.push_back({T, d / heads, T, heads});
    }
}

std::vector<bench::Gemm> onnx_products(AsrModelType t, int T, double rate) {
    std::vector<bench::Gemm> g;
    if (t == AsrModelType::SenseVoiceSmall) {
        sanm_products(g, T + 4, 70, 512, 2048, 4, 560);
        g.push_back({T + 4, 25055, 512, 1});
        return g;
    }
    const int N = std::min(T, static_cast<int>(std::floor(T * rate / (100.0 / 6.0))) + 1);
    const int vocab = t == AsrModelType::ParaformerEnglish ? 10020 : 8404;
    sanm_products(g, T, 50, 512, 2048, 4, 560);
    g.push_back({T, 512, 3 * 512, 1});  // the predictor's convolution
    for (int b = 0; b < 16; ++b) {
        g.push_back({N, 2048, 512, 1});
        g.push_back({N, 512, 2048, 1});
        g.push_back({N, 512, 512, 2});   // query, output
        g.push_back({T, 1024, 512, 1});  // the encoder rows' keys and values
        g.push_back({N, T, 128, 4});
        g.push_back({N, 128, T, 4});
    }
    g.push_back({N, 2048, 512, 1});
    g.push_back({N, 512, 2048, 1});
    g.push_back({N, vocab, 512, 1});
    return g;
}

// LFR frames of n samples at 16 kHz (25 ms windows every 10 ms, 7 frames every 6).
int lfr_frames(std::size_t n) {
    if (n < 400) return 0;
    const int frames = static_cast<int>((n - 400) / 160 + 1);
    return (frames + 5) / 6;
}

// Weight and cache bytes one decode step of a GGUF model reads at `position`.
template <class M> double step_bytes(const M & m, double cache_row_bytes, int position) {
    double bytes = static_cast<double>(ggml_nbytes(m.w.token_embd)) + ggml_nbytes(m.w.output_norm);
    for (const auto & v : m.dec_views)
        for (const ggml_tensor * t : {v.attn_norm, v.ffn_norm, v.wq, v.wk, v.wv, v.wo, v.q_norm, v.k_norm, v.ffn_gate_up,
                                      v.ffn_down})
            if (t != nullptr) bytes += static_cast<double>(ggml_nbytes(t));
    return bytes + cache_row_bytes * position;
}

// A GGUF model's limit for one utterance: the products its run computes in graphs (encoder, adaptor, prefill),
// read through the scheduler while it runs capped at `tokens`, and the bytes of its decode steps.
struct GgufLimit {
    std::vector<bench::Gemm> gemms;
    double decode_bytes = 0;
};

GgufLimit gguf_limit(AsrModelType t, const std::vector<float> & pcm16, int tokens, int threads) {
    GgufLimit out;
    bench::Opened o;
    if (!bench::open_cpu(gguf_path(t).string(), threads, o)) return out;
    const auto & plan = t == AsrModelType::FunAsrNano
                            ? static_cast<const harkwell::funasr_nano::FunAsrNanoModel &>(*o.model).weights.plan
                            : static_cast<const harkwell::qwen3_asr::QwenAsrModel &>(*o.model).weights.plan;
    bench::ProductProbe probe;
    if (harkwell::scratch::ensure_sched(*o.session, plan, 1 << 16)) {
        probe.attach(o.session->sched);
        ::setenv("HARKWELL_MAX_NEW_TOKENS", std::to_string(tokens).c_str(), 1);
        const harkwell_status st = harkwell_run(o.session, pcm16.data(), static_cast<int32_t>(pcm16.size()), nullptr);
        probe.forget();  // the run released its scheduler
        if (st == HARKWELL_OK) out.gemms = probe.gemms();
    }
    // The prompt's rows: the cache holds them and one row for each step after the first token (the widest product
    // is no measure: an encoder's convolutions have thousands of columns).
    const int used = t == AsrModelType::FunAsrNano ? static_cast<harkwell::funasr_nano::FunAsrNanoSession &>(*o.session).kv.used
                                                   : static_cast<harkwell::qwen3_asr::QwenAsrSession &>(*o.session).kv.used;
    const int prompt = std::max(1, used - (tokens - 1));
    const auto cache_row = [&](const auto & m, const auto & kv) {
        return 2.0 * ggml_element_size(kv.k) * m.hp.dec.n_kv_heads * m.hp.dec.head_dim * m.hp.dec.n_layers;
    };
    for (int j = 0; j < tokens; ++j) {
        if (t == AsrModelType::FunAsrNano) {
            const auto & m = static_cast<const harkwell::funasr_nano::FunAsrNanoModel &>(*o.model);
            out.decode_bytes += step_bytes(m, cache_row(m, static_cast<harkwell::funasr_nano::FunAsrNanoSession &>(*o.session).kv), prompt + j);
        } else {
            const auto & m = static_cast<const harkwell::qwen3_asr::QwenAsrModel &>(*o.model);
            out.decode_bytes += step_bytes(m, cache_row(m, static_cast<harkwell::qwen3_asr::QwenAsrSession &>(*o.session).kv), prompt + j);
        }
    }
    harkwell_session_free(o.session);
    harkwell_model_free(o.model);
    return out;
}

// ---- the program's path, with the desktop faked ----

std::atomic<Clock::rep> g_delivery{0};

// What the waiting bench thread sleeps on until the text is handed over or the run failed: polling would take
// time from the cores the recogniser runs on (and a sink that keeps every event grows with the rounds).
std::mutex g_wake_mutex;
std::condition_variable g_wake;
void wake() {
    { const std::lock_guard lock(g_wake_mutex); }
    g_wake.notify_all();
}

// Counts the results and errors the core emits; keeps nothing else.
class CountingSink final : public events::EventSink {
public:
    void emit(std::string_view name, const Json & payload) override {
        (void)payload;
        if (name == "transcribe-result") ++results;
        else if (name == "transcribe-error") ++errors;
        else return;
        wake();
    }
    std::atomic<std::size_t> results{0}, errors{0};
};
std::mutex g_calls_mutex;
std::vector<std::size_t> g_calls;  // samples (16 kHz) of each recogniser call of a run

Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }
double ms(Clock::rep ticks) { return std::chrono::duration<double, std::milli>(Clock::duration(ticks)).count(); }

std::vector<float> to_16k(const std::vector<float> & x) {
    std::vector<float> out(x.size() / 3);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = x[3 * i];
    return out;
}

struct Row {
    std::string model;
    int seconds = 0, threads = 0, tokens = 0;
    double wait = NAN, engine = NAN, limit = NAN, ratio = NAN;
};

int run_child(const Options & opt) {
    logging::init({.dir = {}, .to_stdout = false});
    const fs::path scratch = fs::path(BENCH_TMP) / ("latency-scratch-" + std::to_string(opt.child_threads));

    model_store::ModelLocation location;
    bench::use_full_models(location);
    const auto & catalog = model_store::builtin_catalog();
    const transcribe::ModelDirLookup lookup = transcribe::catalog_model_lookup(location, catalog);
    transcribe::EngineConstructors constructors;
    transcribe::register_onnx_engines(constructors, lookup);
    transcribe::register_gguf_engine(constructors, lookup, transcribe::process_harkwell_library());
    auto sink = std::make_shared<CountingSink>();
    bench::DictationRig rig({
        .scratch = scratch,
        .sink = sink,
        .engines = transcribe::engine_factory(constructors),
        .model_dir = lookup,
        .on_engine_call =
            [](std::size_t samples_16k) {
                const std::lock_guard lock(g_calls_mutex);
                g_calls.push_back(samples_16k);
            },
        .on_enqueue = {},
        .on_delivery =
            [] {
                g_delivery = now_ticks();
                wake();
            },
        .on_first_key = {},
    });
    auto & rt = rig.runtime();
    auto & engines = rig.engines();

    // One dictation: press, the audio, release; the wait from the release to the text handed to output.
    const auto dictate = [&](const std::vector<float> & audio, double & wait_ms, double & engine_ms) {
        const std::size_t deliveries = sink->results, failures = sink->errors;
        rig.record(audio);
        {
            const std::lock_guard lock(g_calls_mutex);
            g_calls.clear();
        }
        g_delivery = 0;
        rig.reset_engine_time();
        const auto released = rig.release().time_since_epoch().count();
        const auto until = Clock::now() + 300s;
        {
            std::unique_lock lock(g_wake_mutex);
            g_wake.wait_until(lock, until, [&] { return g_delivery != 0 || sink->errors != failures; });
            if (g_delivery == 0) return false;
            g_wake.wait_until(lock, until, [&] { return sink->results != deliveries; });
        }
        wait_ms = ms(g_delivery - released);
        engine_ms = std::chrono::duration<double, std::milli>(rig.engine_time()).count();
        return true;
    };

    const int threads = opt.child_threads;
    std::vector<Row> rows;
    for (const ModelCase & mc : kModels) {
        if (std::find(opt.models.begin(), opt.models.end(), mc.key) == opt.models.end()) continue;
        const bool gguf = mc.type == AsrModelType::FunAsrNano || mc.type == AsrModelType::Qwen3Asr1_7B;
        if (const std::string refused = bench::refused_by_the_store(mc.type); !refused.empty()) {
            std::printf("%s: the model store does not accept %s (not at the catalogue's sizes)\n", mc.label, refused.c_str());
            continue;
        }
        if (auto loaded = rt.spawn(engines.init_with_model(mc.type, "", "")).get(); !loaded) {
            std::printf("%s: the engine did not load: %s\n", mc.label, loaded.error().c_str());
            continue;
        }
        for (const int seconds : opt.seconds) {
            const std::vector<float> audio = bench::voiced_recording(seconds, 0.25);
            const int tokens = gguf ? gguf_tokens(mc.type, seconds - 0.5, opt.tokens_per_second) : 0;
            if (gguf) ::setenv("HARKWELL_MAX_NEW_TOKENS", std::to_string(tokens).c_str(), 1);
            double wait = 0, eng = 0;
            if (!dictate(audio, wait, eng)) {  // warm-up
                std::printf("%s %d s: no text reached the output\n", mc.label, seconds);
                continue;
            }
            std::vector<std::size_t> calls;
            {
                const std::lock_guard lock(g_calls_mutex);
                calls = g_calls;
            }
            // The limit of what the recogniser was given: its calls' samples.
            std::vector<bench::Gemm> gemms;
            double decode_bytes = 0;
            int onnx_tokens = 0;
            for (const std::size_t n : calls) {
                if (gguf) {
                    // the recording at 16 kHz, as long as what the recogniser was given
                    std::vector<float> speech = to_16k(audio);
                    speech.resize(std::min(speech.size(), n));
                    const GgufLimit l = gguf_limit(mc.type, speech, tokens, threads);
                    gemms.insert(gemms.end(), l.gemms.begin(), l.gemms.end());
                    decode_bytes += l.decode_bytes;
                } else {
                    const int T = lfr_frames(n);
                    const auto g = onnx_products(mc.type, T, opt.tokens_per_second);
                    gemms.insert(gemms.end(), g.begin(), g.end());
                    if (mc.type != AsrModelType::SenseVoiceSmall)
                        onnx_tokens += std::min(T, static_cast<int>(std::floor(T * opt.tokens_per_second / (100.0 / 6.0))) + 1);
                }
            }
            bench::GemmFloor floor(gemms, threads);
            floor.run_ms();
            std::vector<double> waits, engine_ms, limits, ratios, floors, bounds;
            for (int r = 0; r < opt.rounds; ++r) {
                if (!dictate(audio, wait, eng)) break;
                waits.push_back(wait);
                engine_ms.push_back(eng);
                bounds.push_back(decode_bytes > 0 ? decode_bytes / (bench::read_bandwidth(threads) * 1e6) : 0.0);
                floors.push_back(floor.run_ms());
                limits.push_back(floors.back() + bounds.back());
                ratios.push_back(waits.back() / limits.back());
            }
            Row row{mc.label, seconds, threads, gguf ? tokens : onnx_tokens,
                    median(waits), median(engine_ms), median(limits), median(ratios)};
            rows.push_back(row);
            std::printf("%-40s %3d s %2d thr: wait %8.1f ms (%.3f of real time), recogniser %8.1f ms; limit %8.1f ms "
                        "(sgemm floor %.1f ms of %.1f GFLOP + decode bound %.1f ms), ratio %.2f (goal <= 1.5: %s); "
                        "%d tokens\n",
                        row.model.c_str(), seconds, threads, row.wait, row.wait / (seconds * 1000.0), row.engine,
                        row.limit, median(floors), floor.gflop(), median(bounds), row.ratio,
                        std::isnan(row.ratio) ? "-" : row.ratio <= 1.5 ? "met" : "NOT met", row.tokens);
            std::fflush(stdout);
        }
        (void)rt.spawn(engines.unload()).get();
    }
    ::unsetenv("HARKWELL_MAX_NEW_TOKENS");
    std::printf("\n%-40s %5s %4s %9s %8s %10s %9s %6s %-7s %6s\n", "model", "audio", "thr", "wait ms", "x real", "recog. ms",
                "limit ms", "ratio", "(<=1.5)", "tokens");
    for (const Row & r : rows)
        std::printf("%-40s %4ds %4d %9.1f %8.3f %10.1f %9.1f %6.2f %-7s %6d\n", r.model.c_str(), r.seconds, r.threads,
                    r.wait, r.wait / (r.seconds * 1000.0), r.engine, r.limit, r.ratio,
                    std::isnan(r.ratio) ? "-" : r.ratio <= 1.5 ? "met" : "NOT met", r.tokens);
    std::fflush(stdout);
    return 0;
}

// The first n CPUs this process may use.
bool hold_to(int n) {
    cpu_set_t allowed, chosen;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    return taken == n && sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

}  // namespace

int main(int argc, char ** argv) {
    bench::start_as_the_app(argv);
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0) opt.rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--threads=", 0) == 0) opt.threads = ints(a.substr(10));
        else if (a.rfind("--seconds=", 0) == 0) opt.seconds = ints(a.substr(10));
        else if (a.rfind("--models=", 0) == 0) opt.models = words(a.substr(9));
        else if (a.rfind("--tokens-per-second=", 0) == 0) opt.tokens_per_second = std::atof(a.c_str() + 20);
        else if (a.rfind("--child=", 0) == 0) opt.child_threads = std::atoi(a.c_str() + 8);
        else {
            std::fprintf(stderr, "usage: %s [--rounds=N] [--threads=2,4] [--seconds=2,5,10] [--models=zh,en,ctx,sensevoice,"
                                 "nano,qwen3] [--tokens-per-second=4]\n", argv[0]);
            return 2;
        }
    }
    if (opt.child_threads > 0) return run_child(opt);
    if (!bench::ensure_full_models()) {
        std::fprintf(stderr, "could not write the models\n");
        return 1;
    }
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("full-size random-weight models, %d rounds, worker wait %s, load %.1f\n%s\n", opt.rounds,
                bench::worker_wait_policy().c_str(), load[0], bench::cpu_paths().c_str());
    std::printf("decode capped at %.1f tokens a second of speech (what real speech of that length gives): the GGUF "
                "models through HARKWELL_MAX_NEW_TOKENS, the Paraformer models by their token count; SenseVoice has no "
                "decoder\n", opt.tokens_per_second);
    std::fflush(stdout);
    // One child per thread count, held to that many cores before anything starts threads.
    for (const int n : opt.threads) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!hold_to(n)) {
                std::fprintf(stderr, "cannot hold the process to %d cores\n", n);
                ::_exit(1);
            }
            std::vector<std::string> args{"/proc/self/exe", "--child=" + std::to_string(n)};
            for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
            std::vector<char *> cargs;
            for (auto & s : args) cargs.push_back(s.data());
            cargs.push_back(nullptr);
            ::execv(cargs[0], cargs.data());
            ::_exit(2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::getloadavg(load, 3);
    std::printf("load at the end %.1f\n", load[0]);
    return 0;
}
