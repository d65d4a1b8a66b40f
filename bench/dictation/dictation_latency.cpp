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
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "dictation/recording_controller.h"
#include "hotkey/hotkey_binding.h"
#include "hotkey/recording_hotkey.h"
#include "logging/log.h"
#include "platform/audio/fake_audio_host.h"
#include "platform/shell/fake_shell.h"
#include "settings/ui_settings.h"
#include "text_output/text_output.h"
#include "transcribe/recognizers/paraformer.h"
#include "transcribe/punctuation/punctuation_engine.h"
#include "transcribe/queue/dictation_core.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr int kRuns = 20;
const fs::path kModels = BENCH_MODEL_DIR;

std::atomic<Clock::rep> g_enqueued{0}, g_delivery{0}, g_first_key{0};
std::atomic<Clock::rep> g_engine_ns{0};

Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }

// Half a second of faint noise, four seconds of a voiced sound, half a second of noise.
std::vector<float> five_seconds() {
    std::vector<float> v(5 * kRate);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 3e-4f);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        float s = noise(rng);
        if (t >= 0.5 && t < 4.5) {
            const double f0 = 130.0 + 25.0 * std::sin(0.9 * t);
            for (int h = 1; h <= 6; ++h) s += 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * f0 * h * t) / h);
        }
        v[i] = s;
    }
    return v;
}

class TimedEngine final : public transcribe::AsrModel {
public:
    explicit TimedEngine(std::shared_ptr<transcribe::AsrModel> inner) : inner_(std::move(inner)) {}
    transcribe::AsrModelType model_type() const override { return inner_->model_type(); }
    std::optional<std::size_t> max_audio_samples() const override { return inner_->max_audio_samples(); }
    transcribe::EngineText transcribe(std::vector<float> samples, std::uint32_t rate,
                                      const transcribe::StopCheck & stop) override {
        const auto t0 = Clock::now();
        auto r = inner_->transcribe(std::move(samples), rate, stop);
        g_engine_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        return r;
    }

private:
    std::shared_ptr<transcribe::AsrModel> inner_;
};

class TimedKeyboard final : public platform::input::SyntheticKeyboard {
public:
    std::expected<void, std::string> type_text(std::string_view) override {
        Clock::rep none = 0;
        g_first_key.compare_exchange_strong(none, now_ticks());
        return {};
    }
    std::expected<void, std::string> press_key(platform::input::Key) override { return {}; }
    std::expected<platform::input::PasteTarget, std::string> paste_target() override { return platform::input::PasteTarget{}; }
    std::expected<void, std::string> paste(const platform::input::PasteTarget &) override { return {}; }
    std::optional<platform::input::PartialDelivery> partial_delivery() const override { return std::nullopt; }
};

class TimedDelivery final : public recording::TextDelivery {
public:
    explicit TimedDelivery(text_output::TextOutput & out) : out_(out) {}
    asio::awaitable<std::expected<void, std::string>> output_text_to_cursor(std::string text) override {
        g_delivery = now_ticks();
        return out_.output_text_to_cursor(std::move(text));
    }

private:
    text_output::TextOutput & out_;
};

class NoPanel final : public recording::PanelWindows {
public:
    void show_floating_ball(double) override {}
    void hide_floating_ball() override {}
    bool widget_exists() override { return false; }
};

double ms(Clock::rep ticks) { return std::chrono::duration<double, std::milli>(Clock::duration(ticks)).count(); }

void report(const char * stage, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-58s median %8.2f ms   p90 %8.2f ms\n", stage, v[v.size() / 2], v[v.size() * 9 / 10]);
}

}  // namespace

int main() {
    logging::init({.dir = {}, .to_stdout = false});
    const fs::path scratch = BENCH_SCRATCH_DIR;
    fs::remove_all(scratch);
    fs::create_directories(scratch);

    runtime::Runtime rt({.io_threads = 2, .blocking_threads = 2});
    auto sink = std::make_shared<events::RecordingSink>();
    events::Events events(sink);
    app::AppState state;
    app::SettingsStore settings{paths::DataDir(scratch)};
    auto ui = app::UiSettings::defaults();
    ui.force_clipboard_input = false;
    ui.floating_ball_enabled = false;
    (void)settings.save_ui_settings(ui);

    auto lookup = [](std::string_view name) -> std::optional<fs::path> { return kModels / std::string(name); };
    transcribe::AsrEngineManager engines(rt, [&](transcribe::AsrModelType, const std::string &, const std::string &)
                                                 -> transcribe::EngineResult {
        auto e = transcribe::ParaformerChineseEngine::create(lookup);
        if (!e) return std::unexpected(e.error());
        return std::shared_ptr<transcribe::AsrModel>(std::make_shared<TimedEngine>(*e));
    });
    if (auto loaded = rt.spawn(engines.init_with_model(transcribe::AsrModelType::ParaformerChinese, "", "")).get(); !loaded) {
        std::fprintf(stderr, "engine: %s\n", loaded.error().c_str());
        return 1;
    }
    transcribe::ModelSwitchGate gate([&] { return engines.shutting_down(); });
    { auto startup = gate.startup_lease(); }
    gate.set_ready(true);
    replace_dict::ReplaceDictRuntimeStore replacements;
    const transcribe::VadEnvironment vad_env{.find_model_dir = [] { return std::optional(kModels / transcribe::kVadModelDirName); },
                                             .begin_native_job = transcribe::native_job_token_source(gate)};
    transcribe::PunctuationEngineHolder punctuation(
        {.find_model_dir = [] { return std::optional(kModels / transcribe::kPunctuationModelDir); },
         .begin_native_job = transcribe::native_job_token_source(gate)});

    shell::FakeShell shell;
    text_output::TextOutput output(text_output::TextOutputDeps{
        .runtime = rt,
        .clipboard = shell.clipboard(),
        .keyboard = []() -> std::expected<std::unique_ptr<platform::input::SyntheticKeyboard>, std::string> {
            return std::make_unique<TimedKeyboard>();
        },
        .force_clipboard_input = [] { return false; },
        .keep_output_in_clipboard = [] { return false; },
    });
    TimedDelivery delivery(output);
    NoPanel panel;
    transcribe::DictationCore core(transcribe::DictationCoreDeps{
        .runtime = rt,
        .events = events,
        .state = state,
        .engines = engines,
        .gate = gate,
        .replacements = replacements,
        .vad = vad_env,
        .punctuation = [&] { return punctuation.get_instance(); },
        .resolve = [&](std::string_view name) -> std::expected<fs::path, std::string> { return scratch / name; },
        .panel = panel,
        .floating_ball_enabled = [] { return false; },
        .delivery = delivery,
        .result = nullptr,
        .usage = nullptr,
    });

    platform::audio::FakeAudioHost host;
    host.add(platform::audio::FakeDevice{.id = "mic", .name = "Bench Mic"});
    host.set_default("mic");
    microphone::MicrophoneResolver microphone(host, [] { return std::optional<std::string>(); });
    transcribe::capture::CaptureService capture(host);
    volume_control::VolumeWorker volume(std::make_shared<platform::audio::FakeOutputMute>());
    hotkey::HotkeyPressState press;
    dictation::RecordingController control(dictation::RecordingControllerDeps{
        .runtime = rt,
        .recording = core.recording,
        .feedback = core.feedback,
        .events = events,
        .begin_recording = [&](recording::RecordingContext c) { return core.begin_recording(std::move(c)); },
        .take_lease = [&](std::uint64_t id) { return core.take_recording_lease(id); },
        .enqueue =
            [&](std::uint64_t id, std::vector<float> samples, std::uint32_t rate, recording::RecordingContext c,
                transcribe::RecordingLease lease) {
                g_enqueued = now_ticks();
                core.transcription.enqueue_transcription_task(id, std::move(samples), rate, std::move(c), std::move(lease));
            },
        .press_state = press,
        .capture = capture,
        .microphone = microphone,
        .volume = volume,
        .ui_settings = [&] { return settings.load_ui_settings(); },
    });
    hotkey::HotkeyHandlers handlers(hotkey::HotkeyHandlerDeps{.control = control, .press_state = press, .emit_to_widget = {}});
    hotkey::RecordingHotkey recording_hotkey(hotkey::RecordingHotkeyDeps{
        .runtime = rt,
        .shell = shell,
        .settings = settings,
        .handlers = handlers,
        .input_access_granted = [] { return true; },
        .refresh_internal_hooks = {},
        .templates = nullptr,
    });
    recording_hotkey.init_recording_hotkey();
    const auto accel = hotkey::parse_hotkey(app::kDefaultRecordingHotkey).value();

    const auto audio = five_seconds();
    std::vector<double> stop, around, engine, output_stage, total, but_engine;
    for (int run = -2; run < kRuns; ++run) {  // two warm-up runs create the engines
        const auto deliveries = sink->payloads("transcribe-result").size();
        shell.fake_shortcuts.trigger(accel, shell::ShortcutState::Pressed);
        while (!core.recording.is_session_recording(core.recording.snapshot().session_id.value_or(0)))
            std::this_thread::sleep_for(1ms);
        auto stream = host.last_stream();
        for (std::size_t at = 0; at < audio.size(); at += 960)
            platform::audio::FakeAudioHost::deliver(*stream, std::span<const float>(audio.data() + at, 960));
        std::this_thread::sleep_for(250ms);  // past the press gate's interval

        g_enqueued = 0;
        g_delivery = 0;
        g_first_key = 0;
        g_engine_ns = 0;
        const auto released = now_ticks();
        shell.fake_shortcuts.trigger(accel, shell::ShortcutState::Released);
        while (g_first_key == 0) std::this_thread::sleep_for(100us);
        while (sink->payloads("transcribe-result").size() == deliveries) std::this_thread::sleep_for(100us);
        if (run < 0) continue;

        const auto engine_ticks = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(g_engine_ns.load())).count();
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
    rt.shutdown();
    return 0;
}
