// Mute state of the default sink over a private libpulse connection per call, driven by a plain
// (non-threaded) main loop that this thread iterates until the answer or the deadline.
#include <pulse/pulseaudio.h>

#include <optional>

#include "platform/audio/output_mute.h"

namespace quorvel::platform::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Holds the loop and context for one call. Callers check ready() before using ctx() or wait(),
// since the constructor may stop early and leave either pointer null. One deadline spans
// connecting and the request: with a 3000 ms timeout, 1200 ms spent connecting leaves 1800 ms for
// the answer.
class Connection {
public:
    Connection(const std::string & server, Clock::time_point deadline) : deadline_(deadline) {
        loop_ = pa_mainloop_new();
        if (!loop_) return;
        ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Quorvel");
        if (!ctx_) return;
        // The no-autospawn flag makes an absent server an error instead of starting one.
        if (pa_context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        // The wait also ends on a failed or terminated context, so a refused connection returns at
        // once instead of using up the deadline; the second state check then tells success from
        // failure.
        connected_ = run_until([this] {
            const auto s = pa_context_get_state(ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        }) && pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    }
    ~Connection() {
        // The context runs on the loop's API, so it must be released before the loop is freed.
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }

    std::expected<void, std::string> ready() const {
        if (connected_) return {};
        if (timed_out_) return std::unexpected(std::string("连接 PulseAudio 超时"));
        return std::unexpected(std::string("连接 PulseAudio 失败: ") + (ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "无法创建连接"));
    }

    // Runs the loop until done() or the deadline; false on the deadline.
    template <class F> bool run_until(F done) {
        // The condition is tested before the clock, so a result that is already there counts even
        // past the deadline.
        while (!done()) {
            // Recomputed each round, so unrelated events cannot extend the deadline; 250 ms left
            // gives 250000. The check below keeps negative values from libpulse, which would take
            // them as "block without limit".
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) {
                timed_out_ = true;
                return false;
            }
            // A loop error also returns false but leaves timed_out_ unset, so error() reports
            // libpulse's code instead of a time-out.
            if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0)
                return false;
        }
        return true;
    }

    // Waits for an operation; false on the deadline (the operation is cancelled).
    bool wait(pa_operation * op) {
        if (!op) return false;
        // True means only that the operation is no longer running; whether the server agreed is in
        // what the callback stored.
        const bool ok = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        // The callback writes to the caller's locals, so it must not fire after the caller has
        // returned.
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    pa_context * ctx() { return ctx_; }
    bool timed_out() const { return timed_out_; }
    std::string error() const { return timed_out_ ? "PulseAudio 操作超时" : pa_strerror(pa_context_errno(ctx_)); }

private:
    Clock::time_point deadline_;
    pa_mainloop * loop_ = nullptr;
    pa_context * ctx_ = nullptr;
    bool connected_ = false;
    bool timed_out_ = false;
};

constexpr const char * kDefaultSink = "@DEFAULT_SINK@";

class PulseOutputMute final : public OutputMute {
public:
    explicit PulseOutputMute(PulseMuteOptions options) : options_(std::move(options)) {}

    std::expected<OutputState, std::string> default_output() override {
        auto s = sink(kDefaultSink);
        if (!s) return std::unexpected(s.error());
        if (!*s) return std::unexpected(std::string("读取静音状态失败: 没有默认输出设备"));
        return **s;
    }

    std::expected<std::optional<bool>, std::string> is_muted(const std::string & name) override {
        auto s = sink(name);
        if (!s) return std::unexpected(s.error());
        if (!*s) return std::optional<bool>{};
        return std::optional<bool>((*s)->muted);
    }

    std::expected<void, std::string> set_muted(const std::string & name, bool muted) override {
        Connection c(options_.server, Clock::now() + options_.timeout);
        if (auto r = c.ready(); !r) return std::unexpected(r.error());
        // Stays -1 until the callback runs; the server's answer makes it 1 for done or 0 for
        // refused.
        int success = -1;
        auto on_done = [](pa_context *, int ok, void * data) { *static_cast<int *>(data) = ok; };
        if (!c.wait(pa_context_set_sink_mute_by_name(c.ctx(), name.c_str(), muted ? 1 : 0, on_done, &success)))
            return std::unexpected(c.error());
        if (success != 1) return std::unexpected("PulseAudio 拒绝了请求: " + c.error());
        return {};
    }

private:
    // The sink of that name (or "@DEFAULT_SINK@") with its real name; none when the server has none.
    std::expected<std::optional<OutputState>, std::string> sink(const std::string & name) {
        Connection c(options_.server, Clock::now() + options_.timeout);
        if (auto r = c.ready(); !r) return std::unexpected(r.error());
        struct Answer {
            std::optional<OutputState> state;
            bool failed = false;
        } answer;
        // A muted sink "speakers" arrives as one call with info, stored as {"speakers", true},
        // then a closing call with null info that leaves it untouched. An error is a single call
        // with negative eol. The name is copied because info is valid only during the callback.
        auto on_info = [](pa_context *, const pa_sink_info * info, int eol, void * data) {
            auto * a = static_cast<Answer *>(data);
            if (eol < 0) a->failed = true;
            else if (info) a->state = OutputState{info->name ? info->name : "", info->mute != 0};
        };
        if (!c.wait(pa_context_get_sink_info_by_name(c.ctx(), name.c_str(), on_info, &answer)))
            return std::unexpected("读取静音状态失败: " + c.error());
        // A name the server does not know ends the query with "No such entity".
        if (answer.failed && pa_context_errno(c.ctx()) != PA_ERR_NOENTITY)
            return std::unexpected("读取静音状态失败: " + c.error());
        // Empty after an unknown name: is_muted() passes that on as none, while default_output()
        // turns it into an error.
        return answer.state;
    }

    PulseMuteOptions options_;
};

}  // namespace

std::shared_ptr<OutputMute> make_pulse_output_mute(PulseMuteOptions options) {
    return std::make_shared<PulseOutputMute>(std::move(options));
}

}  // namespace quorvel::platform::audio
