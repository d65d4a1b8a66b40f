/*
 * Runs a microphone test: opens an input stream, measures each buffer and publishes state and
 * level events. A start ends the previous session, resolves the microphone, opens and plays a
 * stream and stores it as the session; a stop takes the session out and drops it. The stream's
 * callbacks work on a SharedEmitState of their own and publish through emit_preview_state and
 * emit_preview_level, which update the snapshot before sending the event. Three mutexes guard the
 * session, the snapshot and the callback state, and none of them is held while an event is sent.
 * The commands wrap start and stop in LimitedCalls and read the snapshot directly.
 */
#include "microphone_preview/microphone_preview.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "logging/log.h"
#include "text/utf8.h"
#include "transcribe/capture/capture_telemetry.h"
#include "transcribe/capture/sample_buffer.h"

namespace quorvel::microphone_preview {

namespace audio = platform::audio;

namespace {

const logging::Logger & log() {
    static const logging::Logger l{"quorvel_lib::microphone_preview"};
    return l;
}

// An absent value becomes null, so the key is still present in the JSON.
Json opt(const std::optional<std::string> & s) { return s ? Json(*s) : Json(nullptr); }

// The times come from a wall clock, which can be set back. With now 900 and since 1000 this gives
// 0, where plain unsigned subtraction would wrap to a huge number and pass every time threshold.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now >= since ? now - since : 0; }

}  // namespace

std::string_view status_name(MicrophonePreviewStatus s) {
    switch (s) {
        case MicrophonePreviewStatus::Idle: return "idle";
        case MicrophonePreviewStatus::Starting: return "starting";
        case MicrophonePreviewStatus::Active: return "active";
        case MicrophonePreviewStatus::SignalDetected: return "signal_detected";
        case MicrophonePreviewStatus::NoSignal: return "no_signal";
        case MicrophonePreviewStatus::Stopped: return "stopped";
        case MicrophonePreviewStatus::Error: return "error";
    }
    // Reached only by a value outside the enumerators.
    return "idle";
}

std::uint64_t system_wall_clock_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Json float_json(float v) {
    if (!std::isfinite(v)) return nullptr;
    char buf[32];
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // float, such as 0.28. Parsing that text as a double keeps the short form, while a direct
    // float-to-double conversion would expose the extra digits. The shortest form of a float is
    // far below 32 characters, which leaves room for the terminator.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    *r.ptr = '\0';
    return std::strtod(buf, nullptr);
}

Json MicrophonePreviewStateEvent::to_json() const {
    return {{"source", source},         {"status", status_name(status)}, {"deviceName", opt(device_name)},
            {"signalDetected", signal_detected}, {"message", opt(message)}, {"updatedAtMs", updated_at_ms}};
}

Json MicrophonePreviewLevelEvent::to_json() const {
    return {{"source", source},
            {"deviceName", opt(device_name)},
            {"rawLevel", float_json(raw_level)},
            {"displayLevel", float_json(display_level)},
            {"signalDetected", signal_detected},
            {"updatedAtMs", updated_at_ms}};
}

Json MicrophonePreviewStateSnapshot::to_json() const {
    return {{"status", status_name(status)}, {"source", opt(source)},    {"deviceName", opt(device_name)},
            {"signalDetected", signal_detected}, {"level", float_json(level)}, {"message", opt(message)},
            {"updatedAtMs", updated_at_ms}};
}

// The running preview. Dropping it pauses, then releases the stream: the only way a preview ends.
struct MicrophonePreview::Session {
    std::string source;
    std::optional<std::string> device_name;
    std::unique_ptr<audio::InputStream> stream;
    ~Session() {
        // A failed pause is ignored, since the stream is released next in either case.
        if (stream) (void)stream->pause();
        stream.reset();
    }
};

MicrophonePreview::MicrophonePreview(microphone::MicrophoneResolver resolver, events::Events events, WallClockMs clock)
    : resolver_(std::move(resolver)), events_(std::move(events)), clock_(std::move(clock)) {
    // Dates the initial Idle snapshot. The member is called because the parameter has already been
    // moved from.
    snapshot_.updated_at_ms = clock_();
}

// The stream's callbacks point at this object: end it before anything else goes.
MicrophonePreview::~MicrophonePreview() {
    // Declared outside the locked block, so the stream is dropped after session_mu_ is released
    // but still before the members its callbacks use are destroyed.
    std::unique_ptr<Session> s;
    {
        std::lock_guard lock(session_mu_);
        s = std::move(session_);
    }
}

void MicrophonePreview::emit_preview_state(const MicrophonePreviewStateEvent & event) {
    {
        std::lock_guard lock(snapshot_mu_);
        snapshot_.status = event.status;
        snapshot_.source = event.source;
        snapshot_.device_name = event.device_name;
        snapshot_.signal_detected = event.signal_detected;
        snapshot_.message = event.message;
        snapshot_.updated_at_ms = event.updated_at_ms;
        // These states have no running stream to refresh the meter, so its last reading is
        // cleared. The other states keep the level until the next level event.
        if (event.status == MicrophonePreviewStatus::Idle || event.status == MicrophonePreviewStatus::Stopped ||
            event.status == MicrophonePreviewStatus::Error)
            snapshot_.level = 0.0f;
    }
    events_.emit(event);
}

void MicrophonePreview::emit_preview_level(const MicrophonePreviewLevelEvent & event) {
    {
        std::lock_guard lock(snapshot_mu_);
        // Status and message are left as the last state event set them.
        snapshot_.source = event.source;
        snapshot_.device_name = event.device_name;
        snapshot_.signal_detected = event.signal_detected;
        snapshot_.level = event.display_level;
        snapshot_.updated_at_ms = event.updated_at_ms;
    }
    events_.emit(event);
}

void MicrophonePreview::emit_state(const std::string & source, MicrophonePreviewStatus status,
                                   const std::optional<std::string> & device_name, bool signal,
                                   std::optional<std::string> message) {
    emit_preview_state({source, status, device_name, signal, std::move(message), clock_()});
}

MicrophonePreviewStateSnapshot MicrophonePreview::get_microphone_preview_state() const {
    std::lock_guard lock(snapshot_mu_);
    // The copy is made while the lock is still held, so its fields belong together.
    return snapshot_;
}

std::optional<std::string> MicrophonePreview::running_source() const {
    std::lock_guard lock(session_mu_);
    if (!session_) return std::nullopt;
    // Returned as a copy, because the session may be dropped as soon as the lock is gone.
    return session_->source;
}

void MicrophonePreview::handle_preview_samples(SharedEmitState & emit, std::span<const float> samples,
                                               std::uint16_t channels) {
    const auto now = clock_();
    const float rms = transcribe::capture::first_channel_rms(samples, channels);
    std::optional<MicrophonePreviewStateEvent> state;
    std::optional<MicrophonePreviewLevelEvent> level;
    {
        std::lock_guard lock(emit.mu);
        auto & s = emit.state;
        const float raw = std::min(rms, 1.0f);
        // The raw level is amplified eightfold, capped at 1 and blended into the previous value.
        // From 0, a steady raw level of 0.05 gives a target of 0.4 and readings of 0.112, then
        // about 0.193, approaching 0.4. A raw level of 0.125 or more already has the full target
        // of 1. The blend is applied per buffer, so shorter buffers make the meter react faster.
        s.display_level = std::clamp(0.72f * s.display_level + 0.28f * std::clamp(8.0f * raw, 0.0f, 1.0f), 0.0f, 1.0f);
        // signal_detected is never cleared within a preview, so this event is sent at most once
        // and later silence cannot bring up the no-signal verdict. Sound arriving after that
        // verdict still gets here and replaces it.
        if (raw >= kPreviewSignalThreshold && !s.signal_detected) {
            s.signal_detected = true;
            s.status = MicrophonePreviewStatus::SignalDetected;
            state = MicrophonePreviewStateEvent{s.source, s.status, s.device_name, true, "已检测到声音", now};
        } else if (raw < kPreviewSignalThreshold && !s.signal_detected && s.status != MicrophonePreviewStatus::NoSignal &&
                   elapsed(now, s.started_at_ms) >= kNoSignalAfterMs) {
            // Storing the status keeps the verdict from repeating with every quiet buffer. For a
            // preview started at 10000 ms, a quiet buffer at 11499 is too early and one at 11500
            // triggers it.
            s.status = MicrophonePreviewStatus::NoSignal;
            state = MicrophonePreviewStateEvent{s.source, s.status, s.device_name, false,
                                                "未检测到明显声音，请尝试选择其他麦克风", now};
        }
        // Limits only the events; the smoothing above has taken in this buffer either way. After
        // an event at 1000 ms, a buffer at 1040 sends nothing and one at 1080 sends the next.
        if (elapsed(now, s.last_level_emit_ms) >= kLevelIntervalMs) {
            s.last_level_emit_ms = now;
            level = MicrophonePreviewLevelEvent{s.source, s.device_name, raw, s.display_level, s.signal_detected, now};
        }
    }
    // Sent after emit.mu is released, because publishing takes snapshot_mu_ and calls into the
    // event system.
    if (state) emit_preview_state(*state);
    if (level) emit_preview_level(*level);
}

void MicrophonePreview::stop_preview_session(const std::optional<std::string> & source, bool emit_stopped) {
    std::unique_ptr<Session> taken;
    {
        std::lock_guard lock(session_mu_);
        // Another source's preview is left alone and no event is sent. Without any session the
        // code goes on to the empty case below.
        if (source && session_ && session_->source != *source) return;
        taken = std::move(session_);
    }
    if (!taken) {
        // A named source is told Stopped even though nothing was running; without a source there
        // is nobody to address the event to.
        if (source && emit_stopped) emit_state(*source, MicrophonePreviewStatus::Stopped, std::nullopt, false, std::nullopt);
        return;
    }
    // Copied out because the session owns both strings and is dropped before the event, so Stopped
    // is reported only after the stream has been paused and released.
    const auto owner = taken->source;
    const auto device = taken->device_name;
    taken.reset();
    if (emit_stopped) emit_state(owner, MicrophonePreviewStatus::Stopped, device, false, std::nullopt);
}

std::expected<bool, std::string> MicrophonePreview::start_microphone_preview(const StartMicrophonePreviewPayload & payload) {
    const auto source = std::string(text::trim(payload.source));
    if (source.empty()) return std::unexpected(std::string("source 不能为空"));
    {
        std::lock_guard lock(session_mu_);
        // A repeated start succeeds without any event or restart. Only a forced start, or one from
        // another source, goes on to replace the session.
        if (session_ && session_->source == source && !payload.force_restart) {
            log().debug("[Mic Preview] 预览已在运行，忽略重复启动");
            return true;
        }
    }
    // Ends the session of whichever source holds it before a new stream is opened. No Stopped is
    // sent, as Starting follows at once.
    stop_preview_session(std::nullopt, false);
    emit_state(source, MicrophonePreviewStatus::Starting, std::nullopt, false, std::nullopt);

    auto mic = resolver_.resolve();
    if (!mic) {
        emit_state(source, MicrophonePreviewStatus::Error, std::nullopt, false, mic.error());
        return std::unexpected(mic.error());
    }

    // Shared by both callbacks, so it lives as long as either of them does and does not depend on
    // the session. A new start gets a fresh one, with its own verdict and smoothing.
    auto emit = std::make_shared<SharedEmitState>();
    emit->state.source = source;
    emit->state.device_name = mic->name;
    // Taken before the stream is opened, so the time spent opening counts towards the no-signal
    // delay.
    emit->state.started_at_ms = clock_();

    // Gathers the unsupported format, the failed open and the failed play into one result, so a
    // single place below sends the Error event.
    auto open = [&]() -> std::expected<std::unique_ptr<audio::InputStream>, std::string> {
        const auto & config = mic->config;
        const auto f = config.sample_format;
        if (f != audio::SampleFormat::I16 && f != audio::SampleFormat::U16 && f != audio::SampleFormat::F32)
            return std::unexpected(std::string("当前平台的采样格式暂不受支持"));
        const auto channels = config.channels;
        // The scratch vector is part of the callback, hence mutable: each buffer's conversion is
        // handed the same one.
        auto on_data = [this, emit, channels, scratch = std::vector<float>()](const audio::InputData & data) mutable {
            handle_preview_samples(*emit, transcribe::capture::convert_samples(data, scratch), channels);
        };
        auto on_error = [this, emit](const std::string & e) {
            log().error("[Mic Preview] 音频输入流错误: {}", e);
            std::string src;
            std::optional<std::string> device;
            bool signal = false;
            {
                // Only copies under the lock; the event goes out after it is released.
                std::lock_guard lock(emit->mu);
                src = emit->state.source;
                device = emit->state.device_name;
                signal = emit->state.signal_detected;
            }
            emit_state(src, MicrophonePreviewStatus::Error, device, signal, "音频输入流错误: " + e);
        };
        auto stream = resolver_.host().build_input_stream(mic->device, config, std::move(on_data), std::move(on_error));
        if (!stream) return std::unexpected(fmt::format("启动麦克风预览失败: {}", stream.error()));
        if (auto played = (*stream)->play(); !played) {
            stream->reset();
            return std::unexpected(fmt::format("启动麦克风预览失败: {}", played.error()));
        }
        return std::move(*stream);
    };
    auto stream = open();
    if (!stream) {
        emit_state(source, MicrophonePreviewStatus::Error, mic->name, false, stream.error());
        return std::unexpected(stream.error());
    }

    auto session = std::make_unique<Session>();
    session->source = source;
    session->device_name = mic->name;
    session->stream = std::move(*stream);
    // The running check at the top and the store here take the lock separately, with the slow
    // opening between them, so another start may have stored a session meanwhile. Declaring this
    // outside the block drops that session after the lock is released.
    std::unique_ptr<Session> raced;
    {
        std::lock_guard lock(session_mu_);
        raced = std::exchange(session_, std::move(session));
    }
    raced.reset();  // a session a concurrent start stored meanwhile: the last start wins

    const auto now = clock_();
    emit_preview_state({source, MicrophonePreviewStatus::Active, mic->name, false, std::nullopt, now});
    // Neither Starting nor Active resets the level in the snapshot, so an explicit zero clears
    // what an earlier preview left there.
    emit_preview_level({source, mic->name, 0.0f, 0.0f, false, now});
    return true;
}

std::expected<bool, std::string> MicrophonePreview::stop_microphone_preview(const StopMicrophonePreviewPayload & payload) {
    // Trimmed as in start, so that both labels compare equal. The result is true even when nothing
    // ran or another source kept its preview.
    const auto source = std::string(text::trim(payload.source));
    if (source.empty()) return std::unexpected(std::string("source 不能为空"));
    stop_preview_session(source, true);
    return true;
}

std::vector<ipc::CommandSpec> microphone_preview_commands(MicrophonePreview & preview, runtime::LimitedCalls & sound_calls) {
    // The stream work within the sound server's call limit.
    auto limited = [&sound_calls](auto work) -> asio::awaitable<ipc::Result> {
        auto r = co_await sound_calls.call(std::move(work));
        if (!r) {
            auto e = microphone::no_answer_text(sound_calls.limit());
            log().warn("[Mic Preview] {}", e);
            co_return std::unexpected(ipc::Failure(std::move(e)));
        }
        // The outer layer was the time limit, this one is the work's own error. What remains is
        // the bool of start or stop, sent as "ok".
        if (!*r) co_return std::unexpected(ipc::Failure(r->error()));
        co_return nlohmann::json{{"ok", **r}};
    };
    return {
        ipc::async_command("start_microphone_preview",
                           [&preview, limited](nlohmann::json args) -> ipc::AsyncResult {
                               constexpr std::string_view kCmd = "start_microphone_preview";
                               auto payload = ipc::Args(kCmd, args).required<nlohmann::json>("payload");
                               if (!payload) co_return std::unexpected(ipc::Failure(payload.error()));
                               const ipc::Args fields(kCmd, *payload);
                               auto source = fields.required<std::string>("source");
                               if (!source) co_return std::unexpected(ipc::Failure(source.error()));
                               auto force = fields.optional<bool>("forceRestart");
                               if (!force) co_return std::unexpected(ipc::Failure(force.error()));
                               // The payload is copied into the closure, so the work does not
                               // refer to this coroutine's locals. An absent forceRestart counts
                               // as false.
                               auto start = [&preview, p = StartMicrophonePreviewPayload{*source, force->value_or(false)}] {
                                   return preview.start_microphone_preview(p);
                               };
                               co_return co_await limited(std::move(start));
                           }),
        ipc::async_command("stop_microphone_preview",
                           [&preview, limited](nlohmann::json args) -> ipc::AsyncResult {
                               constexpr std::string_view kCmd = "stop_microphone_preview";
                               auto payload = ipc::Args(kCmd, args).required<nlohmann::json>("payload");
                               if (!payload) co_return std::unexpected(ipc::Failure(payload.error()));
                               auto source = ipc::Args(kCmd, *payload).required<std::string>("source");
                               if (!source) co_return std::unexpected(ipc::Failure(source.error()));
                               auto stop = [&preview, p = StopMicrophonePreviewPayload{*source}] {
                                   return preview.stop_microphone_preview(p);
                               };
                               co_return co_await limited(std::move(stop));
                           }),
        {"get_microphone_preview_state", ipc::Mode::Sync,
         [&preview](const nlohmann::json &) -> ipc::Result { return preview.get_microphone_preview_state().to_json(); }},
        {"open_windows_sound_settings", ipc::Mode::Sync,
         [](const nlohmann::json &) -> ipc::Result {
             // Nothing is opened, yet the answer is ok, so the caller sees no failure.
             log().debug("[Mic Preview] 非 Windows 平台，忽略声音页跳转");
             return nlohmann::json{{"ok", true}};
         }},
    };
}

}  // namespace quorvel::microphone_preview
