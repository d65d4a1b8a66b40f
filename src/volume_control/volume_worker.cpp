#include "volume_control/volume_worker.h"

#include <future>

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvel::volume_control {

namespace {

const logging::Logger log{"quorvel_lib::volume_control"};

constexpr std::string_view kFailurePrefix = "[VolumeControl] PulseAudio 音量任务失败: ";

// Runs fn on a thread of its own and waits at most `limit` for it. A call past its limit is left to
// finish on its own (its thread keeps what it needs alive) so the worker can go on.
template <class R, class F> std::expected<R, std::string> call_with_limit(F fn, std::chrono::milliseconds limit) {
    auto task = std::make_shared<std::packaged_task<std::expected<R, std::string>()>>(std::move(fn));
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(limit) != std::future_status::ready)
        return std::unexpected(fmt::format("音量命令在 {} ms 内没有结束，已放弃", limit.count()));
    return result.get();
}

}  // namespace

VolumeWorker::VolumeWorker(std::shared_ptr<platform::audio::OutputMute> output, std::chrono::milliseconds call_timeout)
    : output_(std::move(output)), call_timeout_(call_timeout) {}

VolumeWorker::~VolumeWorker() {
    tx_.reset();
    if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> VolumeWorker::submit_mute_job() { return submit(VolumeCommand::Mute, "提交静音任务失败: "); }

std::expected<void, std::string> VolumeWorker::submit_restore_job() {
    return submit(VolumeCommand::Restore, "提交恢复音量任务失败: ");
}

std::expected<void, std::string> VolumeWorker::submit(VolumeCommand command, const char * prefix) {
    std::call_once(started_, [this] {
        auto [tx, rx] = runtime::unbounded_channel<VolumeCommand>();
        tx_.emplace(std::move(tx));
        thread_ = std::thread([this, rx = std::move(rx)]() mutable { loop(std::move(rx)); });
    });
    if (!tx_->send(command)) return std::unexpected(std::string(prefix) + "通道已关闭");
    return {};
}

void VolumeWorker::loop(runtime::Receiver<VolumeCommand> rx) {
    bool in_recording = false;     // a mute job was handled and its restore has not come yet
    bool muted_by_worker = false;  // this worker muted the output for the active recording
    auto read = [this] {
        return call_with_limit<bool>([out = output_] { return out->is_muted(); }, call_timeout_);
    };
    auto set = [this](bool muted) {
        return call_with_limit<void>([out = output_, muted] { return out->set_muted(muted); }, call_timeout_);
    };
    while (auto job = rx.recv()) {
        if (*job == VolumeCommand::Mute) {
            if (in_recording) continue;
            auto state = read();
            if (!state) {
                log.warn("{}{}", kFailurePrefix, state.error());
                continue;
            }
            in_recording = true;
            if (*state) {
                muted_by_worker = false;
                log.info("系统已处于静音状态，跳过静音操作");
                continue;
            }
            if (auto r = set(true); r) {
                muted_by_worker = true;
                log.info("录音开始，已静音系统声音");
            } else {
                muted_by_worker = false;
                log.warn("{}执行静音命令失败: {}", kFailurePrefix, r.error());
            }
            continue;
        }
        if (in_recording && muted_by_worker) {
            if (auto r = set(false); r) log.info("录音结束，已恢复系统音量状态: 正常");
            else log.warn("{}执行恢复命令失败: {}", kFailurePrefix, r.error());
        }
        in_recording = false;
        muted_by_worker = false;
    }
}

}  // namespace quorvel::volume_control
