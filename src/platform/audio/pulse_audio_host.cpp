#include "platform/audio/pulse_audio_host.h"

#include <pulse/pulseaudio.h>

#include <utility>

namespace quorvel::platform::audio {

namespace {

constexpr std::string_view kSourcePrefix = "source:";
constexpr std::string_view kSinkPrefix = "sink:";
// Buffers of about 20 ms: the capture monitor looks every 80 ms and the preview meter wants a
// steady flow; the server's own default would hand over seconds at once.
constexpr pa_usec_t kFragmentUsec = 20'000;

// Holds the main loop's lock; a no-op on the loop's own thread, where callbacks already hold it.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop * ml) : ml_(pa_threaded_mainloop_in_thread(ml) ? nullptr : ml) {
        if (ml_) pa_threaded_mainloop_lock(ml_);
    }
    ~LoopLock() {
        if (ml_) pa_threaded_mainloop_unlock(ml_);
    }
    LoopLock(const LoopLock &) = delete;
    LoopLock & operator=(const LoopLock &) = delete;

private:
    pa_threaded_mainloop * ml_;
};

// One reference to a context, taken and given back with the loop locked. A caller holds one for
// as long as it uses the context, so what it waits on stays valid even when the core lets go of it.
class ContextRef {
public:
    explicit ContextRef(pa_context * c) : c_(pa_context_ref(c)) {}
    ContextRef(ContextRef && o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    ContextRef & operator=(ContextRef &&) = delete;
    ~ContextRef() {
        if (c_) pa_context_unref(c_);
    }
    pa_context * get() const { return c_; }

private:
    pa_context * c_;
};

std::string context_error(pa_context * c) { return backend_error(pa_strerror(pa_context_errno(c))); }

// The main loop and the one context; shared by the host and its streams so that either may go first.
struct Core {
    pa_threaded_mainloop * ml = nullptr;
    // Every caller shares it. A caller that finds it connecting waits for that attempt; only a
    // context that has failed is replaced, so no caller's context is dropped while it waits.
    pa_context * ctx = nullptr;
    PulseHostOptions options;

    explicit Core(PulseHostOptions o) : options(std::move(o)) {
        ml = pa_threaded_mainloop_new();
        if (ml) pa_threaded_mainloop_start(ml);
    }
    ~Core() {
        if (!ml) return;
        pa_threaded_mainloop_lock(ml);
        drop_context();
        pa_threaded_mainloop_unlock(ml);
        pa_threaded_mainloop_stop(ml);
        pa_threaded_mainloop_free(ml);
    }

    void drop_context() {
        if (!ctx) return;
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
    }

    // With the loop locked: starts connecting the shared context.
    std::expected<void, std::string> connect() {
        ctx = pa_context_new(pa_threaded_mainloop_get_api(ml), options.app_name.c_str());
        if (!ctx) return std::unexpected(backend_error("cannot create a PulseAudio context"));
        // Every state change wakes every waiter: each looks at its own context or operation.
        pa_context_set_state_callback(
            ctx, [](pa_context *, void * ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(ud), 0); },
            ml);
        const char * server = options.server.empty() ? nullptr : options.server.c_str();
        if (pa_context_connect(ctx, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            auto e = context_error(ctx);
            drop_context();
            return std::unexpected(e);
        }
        return {};
    }

    // With the loop locked: the shared context once it is ready, connecting anew when there is none
    // or it failed. A failed attempt is an error for every caller that waited on it; the next call
    // tries again.
    std::expected<ContextRef, std::string> context() {
        if (!ml) return std::unexpected(backend_error("cannot create the PulseAudio main loop"));
        if (ctx && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) drop_context();
        if (!ctx)
            if (auto r = connect(); !r) return std::unexpected(r.error());
        ContextRef mine(ctx);
        for (;;) {
            const auto st = pa_context_get_state(mine.get());
            if (st == PA_CONTEXT_READY) return mine;
            if (!PA_CONTEXT_IS_GOOD(st)) {
                auto e = context_error(mine.get());
                if (ctx == mine.get()) drop_context();
                return std::unexpected(e);
            }
            pa_threaded_mainloop_wait(ml);
        }
    }

    // With the loop locked: waits for an operation to finish. False when it could not start or was
    // cancelled (its context failed: the context's state change is what wakes us then).
    bool wait(pa_operation * op) {
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }
};

struct SourceEntry {
    std::string name;
    std::optional<std::string> description;
    bool monitor = false;
    pa_sample_spec spec{};
};

struct ListQuery {
    Core * core;
    std::vector<std::pair<std::string, std::optional<std::string>>> sinks;
    std::vector<SourceEntry> sources;
    bool failed = false;
};

std::optional<std::string> describe(const char * d) {
    if (!d || !*d) return std::nullopt;
    return std::string(d);
}

SourceEntry to_entry(const pa_source_info * i) {
    return {i->name, describe(i->description), i->monitor_of_sink != PA_INVALID_INDEX, i->sample_spec};
}

// A query by name that ended in an error other than "no such entity": the server did not answer it
// (a time-out), which says nothing about the device.
bool unanswered(const ListQuery & q, pa_context * c) { return q.failed && pa_context_errno(c) != PA_ERR_NOENTITY; }

// With the loop locked: one source by name; none when the server does not know it.
std::expected<std::optional<SourceEntry>, std::string> query_source(Core & core, pa_context * c, const std::string & name) {
    ListQuery q{&core, {}, {}, false};
    auto * op = pa_context_get_source_info_by_name(
        c, name.c_str(),
        [](pa_context *, const pa_source_info * i, int eol, void * ud) {
            auto * q = static_cast<ListQuery *>(ud);
            if (eol < 0) q->failed = true;
            if (i) q->sources.push_back(to_entry(i));
            if (eol) pa_threaded_mainloop_signal(q->core->ml, 0);
        },
        &q);
    if (!core.wait(op) || unanswered(q, c)) return std::unexpected(context_error(c));
    // A name the server does not know ends the query with an error: that is "no such device".
    if (q.sources.empty()) return std::optional<SourceEntry>{};
    return std::optional<SourceEntry>(q.sources.front());
}

std::expected<bool, std::string> sink_exists(Core & core, pa_context * c, const std::string & name,
                                             std::optional<std::string> * description) {
    ListQuery q{&core, {}, {}, false};
    auto * op = pa_context_get_sink_info_by_name(
        c, name.c_str(),
        [](pa_context *, const pa_sink_info * i, int eol, void * ud) {
            auto * q = static_cast<ListQuery *>(ud);
            if (eol < 0) q->failed = true;
            if (i) q->sinks.emplace_back(i->name, describe(i->description));
            if (eol) pa_threaded_mainloop_signal(q->core->ml, 0);
        },
        &q);
    if (!core.wait(op) || unanswered(q, c)) return std::unexpected(context_error(c));
    if (q.sinks.empty()) return false;
    if (description) *description = q.sinks.front().second;
    return true;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<SampleFormat> native_format(pa_sample_format_t f) {
    if (f == PA_SAMPLE_S16NE) return SampleFormat::I16;
    return SampleFormat::F32;
}

std::string stream_error(pa_context * ctx) {
    const int e = pa_context_errno(ctx);
    if (e == PA_ERR_KILLED || e == PA_ERR_NOENTITY) return std::string(kDeviceNotAvailable);
    if (e == PA_ERR_NOTSUPPORTED) return std::string(kStreamConfigNotSupported);
    if (e == PA_ERR_INVALID) return std::string(kInvalidArgument);
    return backend_error(pa_strerror(e));
}

// Stream state shared with libpulse's callbacks (which run with the loop locked).
struct StreamShared {
    Core * core = nullptr;
    pa_stream * stream = nullptr;
    SampleFormat format = SampleFormat::F32;
    DataCallback on_data;
    ErrorCallback on_error;
    bool ready = false;
    bool error_reported = false;
    bool op_success = false;
};

void on_stream_state(pa_stream * s, void * ud) {
    auto * st = static_cast<StreamShared *>(ud);
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) st->ready = true;
    if (st->ready && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !st->error_reported) {
        // Killed by the server (device removed, we asked not to be moved) or the server went away.
        st->error_reported = true;
        st->ready = false;
        if (st->on_error) st->on_error(stream_error(pa_stream_get_context(s)));
    }
    pa_threaded_mainloop_signal(st->core->ml, 0);
}

void on_stream_read(pa_stream * s, size_t, void * ud) {
    auto * st = static_cast<StreamShared *>(ud);
    while (pa_stream_readable_size(s) > 0) {
        const void * data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        // data is null for a hole in the record stream: nothing was captured there.
        if (data && st->on_data) {
            if (st->format == SampleFormat::I16)
                st->on_data(InputData(std::span(static_cast<const std::int16_t *>(data), bytes / sizeof(std::int16_t))));
            else
                st->on_data(InputData(std::span(static_cast<const float *>(data), bytes / sizeof(float))));
        }
        pa_stream_drop(s);
    }
}

class PulseInputStream final : public InputStream {
public:
    PulseInputStream(std::shared_ptr<Core> core, std::unique_ptr<StreamShared> shared)
        : core_(std::move(core)), shared_(std::move(shared)) {}

    ~PulseInputStream() override {
        LoopLock lock(core_->ml);
        auto * s = shared_->stream;
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }

    std::expected<void, std::string> play() override { return cork(false); }
    std::expected<void, std::string> pause() override { return cork(true); }

private:
    std::expected<void, std::string> cork(bool paused) {
        LoopLock lock(core_->ml);
        if (!shared_->ready || pa_stream_get_state(shared_->stream) != PA_STREAM_READY)
            return std::unexpected(std::string(kPlayDeviceNotAvailable));
        shared_->op_success = false;
        auto * op = pa_stream_cork(
            shared_->stream, paused ? 1 : 0,
            [](pa_stream *, int ok, void * ud) {
                auto * st = static_cast<StreamShared *>(ud);
                st->op_success = ok != 0;
                pa_threaded_mainloop_signal(st->core->ml, 0);
            },
            shared_.get());
        if (!core_->wait(op) || !shared_->op_success) return std::unexpected(stream_error(pa_stream_get_context(shared_->stream)));
        return {};
    }

    std::shared_ptr<Core> core_;
    std::unique_ptr<StreamShared> shared_;
};

class PulseAudioHost final : public AudioHost {
public:
    explicit PulseAudioHost(PulseHostOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

    std::optional<DeviceHandle> default_input_device() override {
        LoopLock lock(core_->ml);
        auto c = core_->context();
        if (!c) return std::nullopt;
        struct Q {
            Core * core;
            std::string name;
        } q{core_.get(), {}};
        auto * op = pa_context_get_server_info(
            c->get(),
            [](pa_context *, const pa_server_info * i, void * ud) {
                auto * q = static_cast<Q *>(ud);
                if (i && i->default_source_name) q->name = i->default_source_name;
                pa_threaded_mainloop_signal(q->core->ml, 0);
            },
            &q);
        if (!core_->wait(op) || q.name.empty()) return std::nullopt;
        auto src = query_source(*core_, c->get(), q.name);
        if (!src || !*src || (*src)->monitor) return std::nullopt;
        return DeviceHandle{std::string(kSourcePrefix) + q.name, true};
    }

    std::expected<std::vector<DeviceHandle>, std::string> devices() override {
        LoopLock lock(core_->ml);
        auto c = core_->context();
        if (!c) return std::unexpected(c.error());
        ListQuery q{core_.get(), {}, {}, false};
        auto * op = pa_context_get_source_info_list(
            c->get(),
            [](pa_context *, const pa_source_info * i, int eol, void * ud) {
                auto * q = static_cast<ListQuery *>(ud);
                if (eol < 0) q->failed = true;
                if (i) q->sources.push_back(to_entry(i));
                if (eol) pa_threaded_mainloop_signal(q->core->ml, 0);
            },
            &q);
        if (!core_->wait(op) || q.failed) return std::unexpected(context_error(c->get()));
        op = pa_context_get_sink_info_list(
            c->get(),
            [](pa_context *, const pa_sink_info * i, int eol, void * ud) {
                auto * q = static_cast<ListQuery *>(ud);
                if (eol < 0) q->failed = true;
                if (i) q->sinks.emplace_back(i->name, describe(i->description));
                if (eol) pa_threaded_mainloop_signal(q->core->ml, 0);
            },
            &q);
        if (!core_->wait(op) || q.failed) return std::unexpected(context_error(c->get()));
        std::vector<DeviceHandle> out;
        for (const auto & s : q.sources) out.push_back({std::string(kSourcePrefix) + s.name, false});
        for (const auto & s : q.sinks) out.push_back({std::string(kSinkPrefix) + s.first, false});
        return out;
    }

    bool supports_input(const DeviceHandle & device) override {
        if (!starts_with(device.id, kSourcePrefix)) return false;
        LoopLock lock(core_->ml);
        auto c = core_->context();
        if (!c) return false;
        auto src = query_source(*core_, c->get(), device.id.substr(kSourcePrefix.size()));
        return src && *src && !(*src)->monitor;
    }

    std::expected<std::string, std::string> device_name(const DeviceHandle & device) override {
        LoopLock lock(core_->ml);
        auto c = core_->context();
        if (!c) return std::unexpected(c.error());
        std::optional<std::string> description;
        if (starts_with(device.id, kSourcePrefix)) {
            auto src = query_source(*core_, c->get(), device.id.substr(kSourcePrefix.size()));
            if (!src) return std::unexpected(src.error());
            if (!*src) return std::unexpected(std::string(kDeviceNotAvailable));
            description = (*src)->description;
        } else if (starts_with(device.id, kSinkPrefix)) {
            auto found = sink_exists(*core_, c->get(), device.id.substr(kSinkPrefix.size()), &description);
            if (!found) return std::unexpected(found.error());
            if (!*found) return std::unexpected(std::string(kDeviceNotAvailable));
        } else {
            return std::unexpected(std::string(kDeviceNotAvailable));
        }
        if (!description) return std::unexpected(backend_error("the device has no name"));
        return *description;
    }

    std::expected<StreamConfig, std::string> default_input_config(const DeviceHandle & device) override {
        if (!starts_with(device.id, kSourcePrefix)) return std::unexpected(std::string(kStreamTypeNotSupported));
        LoopLock lock(core_->ml);
        auto c = core_->context();
        if (!c) return std::unexpected(c.error());
        auto src = query_source(*core_, c->get(), device.id.substr(kSourcePrefix.size()));
        if (!src) return std::unexpected(src.error());
        if (!*src) return std::unexpected(std::string(kDeviceNotAvailable));
        if ((*src)->monitor) return std::unexpected(std::string(kStreamTypeNotSupported));
        const auto & spec = (*src)->spec;
        return StreamConfig{spec.rate, static_cast<std::uint16_t>(spec.channels), *native_format(spec.format)};
    }

    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const DeviceHandle & device,
                                                                                 const StreamConfig & config,
                                                                                 DataCallback on_data,
                                                                                 ErrorCallback on_error) override {
        if (!starts_with(device.id, kSourcePrefix)) return std::unexpected(std::string(kStreamTypeNotSupported));
        pa_sample_spec ss{};
        if (config.sample_format == SampleFormat::I16)
            ss.format = PA_SAMPLE_S16NE;
        else if (config.sample_format == SampleFormat::F32)
            ss.format = PA_SAMPLE_FLOAT32NE;
        else
            return std::unexpected(std::string(kStreamConfigNotSupported));
        ss.rate = config.sample_rate;
        ss.channels = static_cast<std::uint8_t>(config.channels);
        if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss))
            return std::unexpected(std::string(kStreamConfigNotSupported));

        LoopLock lock(core_->ml);
        auto c = core_->context();
        if (!c) return std::unexpected(c.error());
        const auto source = device.id.substr(kSourcePrefix.size());
        auto src = query_source(*core_, c->get(), source);
        if (!src) return std::unexpected(src.error());
        if (!*src) return std::unexpected(std::string(kDeviceNotAvailable));

        pa_channel_map map;
        pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
        auto shared = std::make_unique<StreamShared>();
        shared->core = core_.get();
        shared->format = config.sample_format;
        shared->on_data = std::move(on_data);
        shared->on_error = std::move(on_error);
        shared->stream = pa_stream_new(c->get(), core_->options.app_name.c_str(), &ss, &map);
        if (!shared->stream) return std::unexpected(stream_error(c->get()));
        pa_stream_set_state_callback(shared->stream, on_stream_state, shared.get());
        pa_stream_set_read_callback(shared->stream, on_stream_read, shared.get());

        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &ss));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // Paused until play(); never moved to another device: a removed device must end the
        // stream with an error rather than silently record from somewhere else.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE);
        auto fail = [&](std::string e) -> std::expected<std::unique_ptr<InputStream>, std::string> {
            pa_stream_set_read_callback(shared->stream, nullptr, nullptr);
            pa_stream_set_state_callback(shared->stream, nullptr, nullptr);
            pa_stream_disconnect(shared->stream);
            pa_stream_unref(shared->stream);
            return std::unexpected(std::move(e));
        };
        if (pa_stream_connect_record(shared->stream, source.c_str(), &attr, flags) < 0)
            return fail(stream_error(c->get()));
        for (;;) {
            const auto st = pa_stream_get_state(shared->stream);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) return fail(stream_error(c->get()));
            pa_threaded_mainloop_wait(core_->ml);
        }
        return std::make_unique<PulseInputStream>(core_, std::move(shared));
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_audio_host(PulseHostOptions options) {
    return std::make_unique<PulseAudioHost>(std::move(options));
}

}  // namespace quorvel::platform::audio
