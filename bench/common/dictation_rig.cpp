/*
 * Wires the dictation path over fake devices and lets a bench drive one dictation at a time. A
 * call to record() presses the hotkey and feeds the microphone, and release() lets the key go and
 * gives the moment to measure from; the samples then go through the controller, the queue, the
 * engine and the text output. The option hooks are called at points along that path, while time
 * spent in the engine adds up in one atomic counter. Everything lives in one struct whose members
 * hold references to each other, so their declaration order matters, and the runtime is stopped
 * before they are destroyed.
 */
#include "dictation_rig.h"

#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>

#include "dictation/recording_controller.h"
#include "hotkey/hotkey_binding.h"
#include "hotkey/recording_hotkey.h"
#include "platform/audio/fake_audio_host.h"
#include "platform/shell/fake_shell.h"
#include "settings/ui_settings.h"
#include "text_output/text_output.h"
#include "transcribe/punctuation/punctuation_engine.h"
#include "transcribe/queue/dictation_core.h"

namespace bench {

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Wraps a loaded engine and adds the length of each transcribe call to a counter it does not own.
// The counter is a reference, so the total carries on when another engine is loaded. Both it and
// the options must outlive the wrapper, which is why Parts declares them above the engine manager.
class TimedEngine final : public transcribe::AsrModel {
public:
    TimedEngine(std::shared_ptr<transcribe::AsrModel> inner, const DictationRigOptions & options,
                std::atomic<std::int64_t> & engine_ns)
        : inner_(std::move(inner)), options_(options), engine_ns_(engine_ns) {}
    asr_model_type::AsrModelType model_type() const override { return inner_->model_type(); }
    std::optional<std::size_t> max_audio_samples() const override { return inner_->max_audio_samples(); }
    transcribe::EngineText transcribe(std::vector<float> samples, std::uint32_t rate,
                                      const transcribe::StopCheck & stop) override {
        // The count is rescaled to 16 kHz: 96000 samples at 48000 Hz are reported as 96000 * 16000
        // / 48000 = 32000. The max() keeps a rate of 0 from dividing by zero. The hook runs before
        // the samples are moved away and before the clock is read, so its own cost is not counted
        // as engine time.
        if (options_.on_engine_call) options_.on_engine_call(samples.size() * 16000 / std::max<std::uint32_t>(rate, 1));
        const auto t0 = RigClock::now();
        auto r = inner_->transcribe(std::move(samples), rate, stop);
        // Added only once the inner call returns, so a call that throws leaves the total
        // unchanged. Calls that overlap each add their full length.
        engine_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(RigClock::now() - t0).count();
        return r;
    }

private:
    std::shared_ptr<transcribe::AsrModel> inner_;
    const DictationRigOptions & options_;
    std::atomic<std::int64_t> & engine_ns_;
};

// A keyboard that sends nothing and reports success. The hook runs on each type_text call, so one
// that wants the first key alone has to ignore later calls; press_key and paste do not reach it.
class HookedKeyboard final : public platform::input::SyntheticKeyboard {
public:
    explicit HookedKeyboard(const std::function<void()> & on_type) : on_type_(on_type) {}
    std::expected<void, std::string> type_text(std::string_view) override {
        if (on_type_) on_type_();
        return {};
    }
    std::expected<void, std::string> press_key(platform::input::Key) override { return {}; }
    std::expected<platform::input::PasteTarget, std::string> paste_target() override { return platform::input::PasteTarget{}; }
    std::expected<void, std::string> paste(const platform::input::PasteTarget &) override { return {}; }
    std::optional<platform::input::PartialDelivery> partial_delivery() const override { return std::nullopt; }

private:
    const std::function<void()> & on_type_;
};

// Puts a hook in front of the real text output. The method is a plain function that returns the
// inner awaitable, not a coroutine, so the hook runs at the call itself, before the awaitable is
// awaited.
class HookedDelivery final : public recording::TextDelivery {
public:
    HookedDelivery(text_output::TextOutput & out, const std::function<void()> & on_delivery)
        : out_(out), on_delivery_(on_delivery) {}
    asio::awaitable<std::expected<void, std::string>> output_text_to_cursor(std::string text) override {
        if (on_delivery_) on_delivery_();
        return out_.output_text_to_cursor(std::move(text));
    }

private:
    text_output::TextOutput & out_;
    const std::function<void()> & on_delivery_;
};

class NoPanel final : public recording::PanelWindows {
public:
    void show_floating_ball(double) override {}
    void hide_floating_ball() override {}
    bool widget_exists() override { return false; }
};

// Deletes the folder with all its contents, so the path given must belong to the bench alone.
// Returning the path lets the Parts initialiser empty the folder before the settings store is
// built on it.
fs::path emptied(const fs::path & dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Typed output, no floating ball.
bool save_bench_settings(settings::SettingsStore & settings) {
    // Starts from the defaults, so the recording hotkey keeps its default value, the one record()
    // and release() trigger.
    auto ui = settings::UiSettings::defaults();
    ui.force_clipboard_input = false;
    ui.floating_ball_enabled = false;
    return settings.save_ui_settings(ui).has_value();
}

}  // namespace

// Members in the order they are built: each refers only to those above it.
struct DictationRig::Parts {
    // Initialisation follows the order of the member declarations, not of this list. The lambdas
    // capture `this` and reach other members when they are called, so they also need Parts to stay
    // at one address; the rig holds it by unique_ptr.
    explicit Parts(DictationRigOptions o)
        : options(std::move(o)),
          scratch(emptied(options.scratch)),
          events(options.sink),
          settings{paths::DataDir(scratch)},
          settings_saved(save_bench_settings(settings)),
          engines(rt,
                  [this](asr_model_type::AsrModelType t, const std::string & accel, const std::string & lang)
                      -> transcribe::EngineResult {
                      // An error from the bench's factory is passed on as it is. A success is
                      // wrapped here, so every engine the manager gets through this factory is
                      // timed.
                      auto e = options.engines(t, accel, lang);
                      if (!e) return std::unexpected(e.error());
                      return std::shared_ptr<transcribe::AsrModel>(std::make_shared<TimedEngine>(*e, options, engine_ns));
                  }),
          gate([this] { return engines.shutting_down(); }),
          vad_env{.find_model_dir = [this] { return options.model_dir(transcribe::kVadModelDirName); },
                  .begin_native_job = transcribe::native_job_token_source(gate)},
          punctuation({.find_model_dir = [this] { return options.model_dir(transcribe::kPunctuationModelDir); },
                       .begin_native_job = transcribe::native_job_token_source(gate)}),
          output(text_output::TextOutputDeps{
              .runtime = rt,
              .clipboard = shell.clipboard(),
              .keyboard = [this]() -> std::expected<std::unique_ptr<platform::input::SyntheticKeyboard>, std::string> {
                  // Each request gets a new keyboard, and all of them refer to the one hook in the
                  // options.
                  return std::make_unique<HookedKeyboard>(options.on_first_key);
              },
              .force_clipboard_input = [] { return false; },
              .keep_output_in_clipboard = [] { return false; },
          }),
          delivery(output, options.on_delivery),
          core(transcribe::DictationCoreDeps{
              .runtime = rt,
              .events = events,
              .state = state,
              .engines = engines,
              .gate = gate,
              .replacements = replacements,
              .vad = vad_env,
              .punctuation = [this] { return punctuation.get_instance(); },
              .resolve = [this](std::string_view name) -> std::expected<fs::path, std::string> { return scratch / name; },
              .panel = panel,
              .floating_ball_enabled = [] { return false; },
              .delivery = delivery,
              .result = nullptr,
              .usage = nullptr,
          }),
          microphone(host, [] { return std::optional<std::string>(); }),
          capture(host),
          volume(std::make_shared<platform::audio::FakeOutputMute>()),
          control(dictation::RecordingControllerDeps{
              .runtime = rt,
              .recording = core.recording,
              .feedback = core.feedback,
              .events = events,
              .begin_recording = [this](recording::RecordingContext c) { return core.begin_recording(std::move(c)); },
              .take_lease = [this](std::uint64_t id) { return core.take_recording_lease(id); },
              .enqueue =
                  [this](std::uint64_t id, std::vector<float> samples, std::uint32_t rate, recording::RecordingContext c,
                         transcribe::RecordingLease lease) {
                      // Called before the task is queued, so the time from this hook on includes
                      // the queue's own work.
                      if (options.on_enqueue) options.on_enqueue();
                      core.transcription.enqueue_transcription_task(id, std::move(samples), rate, std::move(c),
                                                                    std::move(lease));
                  },
              .press_state = press,
              .capture = capture,
              .microphone = microphone,
              .volume = volume,
              .ui_settings = [this] { return settings.load_ui_settings(); },
          }),
          handlers(hotkey::HotkeyHandlerDeps{.control = control, .press_state = press, .emit_to_widget = {}}),
          recording_hotkey(hotkey::RecordingHotkeyDeps{
              .runtime = rt,
              .shell = shell,
              .settings = settings,
              .handlers = handlers,
              .input_access_granted = [] { return true; },
              .refresh_internal_hooks = {},
              .templates = nullptr,
          }),
          accel(hotkey::parse_hotkey(settings::kDefaultRecordingHotkey).value()) {
        { auto startup = gate.startup_lease(); }
        // The startup lease taken in the block above has already ended at its closing brace when
        // the gate is marked ready.
        gate.set_ready(true);
        // The microphone resolver's callback names no device, so the fake host needs a default one
        // before the first recording.
        host.add(platform::audio::FakeDevice{.id = "mic", .name = "Bench Mic"});
        host.set_default("mic");
        // Comes last in the constructor, when the settings are saved and the handlers, the
        // controller and the device are in place for a key press.
        recording_hotkey.init_recording_hotkey();
    }

    DictationRigOptions options;
    fs::path scratch;
    std::atomic<std::int64_t> engine_ns{0};
    // Declared above the members that take a reference to it, so it is destroyed after them.
    runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
    events::Events events;
    settings::AppState state;
    settings::SettingsStore settings;
    bool settings_saved;
    transcribe::AsrEngineManager engines;
    transcribe::ModelSwitchGate gate;
    replace_dict::ReplaceDictRuntimeStore replacements;
    transcribe::VadEnvironment vad_env;
    transcribe::PunctuationEngineHolder punctuation;
    platform::shell::FakeShell shell;
    text_output::TextOutput output;
    HookedDelivery delivery;
    NoPanel panel;
    transcribe::DictationCore core;
    platform::audio::FakeAudioHost host;
    microphone::MicrophoneResolver microphone;
    transcribe::capture::CaptureService capture;
    volume_control::VolumeWorker volume;
    hotkey::HotkeyPressState press;
    dictation::RecordingController control;
    hotkey::HotkeyHandlers handlers;
    hotkey::RecordingHotkey recording_hotkey;
    // Parsed from the same default constant the settings start from. The value() call throws, and
    // the rig is not built, if that text does not parse.
    platform::shell::Accelerator accel;
};

DictationRig::DictationRig(DictationRigOptions options) : parts_(std::make_unique<Parts>(std::move(options))) {}

// Stops the runtime while every member of Parts is still alive. Left to the member destructors,
// the controller, the core and the output would go first, while tasks on the runtime's threads
// could still be using them.
DictationRig::~DictationRig() { parts_->rt.shutdown(); }

quorvel::transcribe::AsrEngineManager & DictationRig::engines() { return parts_->engines; }
quorvel::runtime::Runtime & DictationRig::runtime() { return parts_->rt; }
// A call still running is not included until it returns; if reset_engine_time() comes in between,
// its whole length lands in the new total.
std::chrono::nanoseconds DictationRig::engine_time() const { return std::chrono::nanoseconds(parts_->engine_ns.load()); }
void DictationRig::reset_engine_time() { parts_->engine_ns = 0; }

void DictationRig::record(const std::vector<float> & audio) {
    Parts & p = *parts_;
    p.shell.fake_shortcuts.trigger(p.accel, platform::shell::ShortcutState::Pressed);
    // Polls every millisecond until the current session is really recording, as the press may
    // return before that. With no session yet the id falls back to 0.
    while (!p.core.recording.is_session_recording(p.core.recording.snapshot().session_id.value_or(0)))
        std::this_thread::sleep_for(1ms);
    // Looked up after the wait, so that it is the stream of this recording and not of an earlier
    // one.
    auto stream = p.host.last_stream();
    // Blocks of 960 samples are 20 ms at 48000 Hz. They are sent back to back, not in real time,
    // and a last partial block is dropped: of 1000 samples, 960 are delivered and 40 are not.
    for (std::size_t at = 0; at + 960 <= audio.size(); at += 960)
        platform::audio::FakeAudioHost::deliver(*stream, std::span<const float>(audio.data() + at, 960));
    std::this_thread::sleep_for(250ms);  // past the press gate's interval
}

RigClock::time_point DictationRig::release() {
    // Read before the trigger, so that the work done inside the release handler counts towards the
    // measured latency.
    const auto released = RigClock::now();
    parts_->shell.fake_shortcuts.trigger(parts_->accel, platform::shell::ShortcutState::Released);
    return released;
}

std::vector<float> voiced_recording(double seconds, double margin) {
    constexpr auto rate = DictationRig::kRate;
    std::vector<float> v(static_cast<std::size_t>(seconds * rate));
    // The fixed seed gives the same samples for the same arguments, so runs can be compared.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 3e-4f);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        float s = noise(rng);
        // With 4 seconds and a margin of 0.5 the voice lasts from 0.5 to 3.5 s. A margin of half
        // the length or more leaves noise only.
        if (t >= margin && t < seconds - margin) {
            const double f0 = 130.0 + 25.0 * std::sin(0.9 * t);
            // Six harmonics at 0.3 / h add up to at most 0.3 * 2.45 = 0.735, so even with the
            // noise on top the signal stays well inside -1 to 1.
            for (int h = 1; h <= 6; ++h) s += 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * f0 * h * t) / h);
        }
        v[i] = s;
    }
    return v;
}

}  // namespace bench
