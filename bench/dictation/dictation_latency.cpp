// From the release of the recording hotkey to the first synthetic key event, for a 5 s recording,
// split into stages: the hold-mode release handler and the finish (capture stopped, output
// restored, session completed, audio handed over), the queue and the recognition pipeline around
// the engine (resampling, the stand-in FSMN detector, grouping, punctuation, post-processing), the
// engine itself (the stand-in Paraformer), the result step, and text output up to the first
// injection. Hotkey, sound host, panel and keyboard are the fakes; the X server's side of the key
// event is measured by desktop_latency. Target: everything but the engine <= 50 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "dictation_rig.h"
#include "logging/log.h"
#include "transcribe/recognizers/paraformer.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = bench::RigClock;

constexpr int kRuns = 20;
const fs::path kModels = BENCH_MODEL_DIR;

std::atomic<Clock::rep> g_enqueued{0}, g_delivery{0}, g_first_key{0};

Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }

double ms(Clock::rep ticks) { return std::chrono::duration<double, std::milli>(Clock::duration(ticks)).count(); }

void report(const char * stage, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-58s median %8.2f ms   p90 %8.2f ms\n", stage, v[v.size() / 2], v[v.size() * 9 / 10]);
}

}  // namespace

int main() {
    logging::init({.dir = {}, .to_stdout = false});
    auto sink = std::make_shared<events::RecordingSink>();
    const auto lookup = [](std::string_view name) -> std::optional<fs::path> { return kModels / std::string(name); };
    bench::DictationRig rig({
        .scratch = BENCH_SCRATCH_DIR,
        .sink = sink,
        .engines = [&](asr_model_type::AsrModelType, const std::string &, const std::string &) -> transcribe::EngineResult {
            auto e = transcribe::ParaformerChineseEngine::create(lookup);
            if (!e) return std::unexpected(e.error());
            return std::shared_ptr<transcribe::AsrModel>(*e);
        },
        .model_dir = lookup,
        .on_engine_call = {},
        .on_enqueue = [] { g_enqueued = now_ticks(); },
        .on_delivery = [] { g_delivery = now_ticks(); },
        .on_first_key =
            [] {
                Clock::rep none = 0;
                g_first_key.compare_exchange_strong(none, now_ticks());
            },
    });
    if (auto loaded = rig.runtime().spawn(rig.engines().init_with_model(asr_model_type::AsrModelType::ParaformerChinese, "", "")).get();
        !loaded) {
        std::fprintf(stderr, "engine: %s\n", loaded.error().c_str());
        return 1;
    }

    const auto audio = bench::voiced_recording(5, 0.5);
    std::vector<double> stop, around, engine, output_stage, total, but_engine;
    for (int run = -2; run < kRuns; ++run) {  // two warm-up runs create the engines
        const auto deliveries = sink->payloads("transcribe-result").size();
        rig.record(audio);

        g_enqueued = 0;
        g_delivery = 0;
        g_first_key = 0;
        rig.reset_engine_time();
        const auto released = rig.release().time_since_epoch().count();
        while (g_first_key == 0) std::this_thread::sleep_for(100us);
        while (sink->payloads("transcribe-result").size() == deliveries) std::this_thread::sleep_for(100us);
        if (run < 0) continue;

        const auto engine_ticks = std::chrono::duration_cast<Clock::duration>(rig.engine_time()).count();
        stop.push_back(ms(g_enqueued - released));
        engine.push_back(ms(engine_ticks));
        around.push_back(ms(g_delivery - g_enqueued - engine_ticks));
        output_stage.push_back(ms(g_first_key - g_delivery));
        total.push_back(ms(g_first_key - released));
        but_engine.push_back(ms(g_first_key - released - engine_ticks));
    }

    std::printf("key release -> first synthetic key event, 5 s recording, %d runs\n", kRuns);
    report("release handler + finish (capture stop, hand-over)", stop);
    report("queue + pipeline around the engine + result step", around);
    report("engine (stand-in Paraformer)", engine);
    report("text output up to the first injection", output_stage);
    report("total", total);
    report("everything but the engine (target <= 50 ms)", but_engine);
    return 0;
}
