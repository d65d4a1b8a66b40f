#include "volume_control/volume_worker.h"

#include <future>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "text/json_limits.h"

namespace quorvel::volume_control {

namespace {

const logging::Logger log{"quorvel_lib::volume_control"};

constexpr std::string_view kFailurePrefix = "[VolumeControl] PulseAudio 音量任务失败: ";
// A note is one short name; anything longer is not ours.
constexpr std::uintmax_t kMaxNoteBytes = 4096;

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

std::optional<std::string> read_muted_output_note(const std::filesystem::path & file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) > kMaxNoteBytes || ec)
        return std::nullopt;
    auto text = fsutil::read_file(file);
    if (!text) return std::nullopt;
    auto doc = text::parse_json_limited<nlohmann::json>(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("output");
    if (it == doc->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

VolumeWorker::VolumeWorker(std::shared_ptr<platform::audio::OutputMute> output, std::chrono::milliseconds call_timeout,
                           std::optional<std::filesystem::path> state_file)
    : output_(std::move(output)), call_timeout_(call_timeout), state_file_(std::move(state_file)) {}

VolumeWorker::~VolumeWorker() {
    tx_.reset();
    if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> VolumeWorker::submit_mute_job() { return submit(VolumeCommand::Mute, "提交静音任务失败: "); }

std::expected<void, std::string> VolumeWorker::submit_restore_job() {
    return submit(VolumeCommand::Restore, "提交恢复音量任务失败: ");
}

std::expected<void, std::string> VolumeWorker::submit_recover_job() {
    return submit(VolumeCommand::Recover, "提交恢复音量任务失败: ");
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
    bool in_recording = false;          // a mute job was handled and its restore has not come yet
    std::optional<std::string> muted;   // the output this worker muted for the active recording
    auto read_default = [this] {
        return call_with_limit<platform::audio::OutputState>([out = output_] { return out->default_output(); }, call_timeout_);
    };
    auto read = [this](const std::string & name) {
        return call_with_limit<std::optional<bool>>([out = output_, name] { return out->is_muted(name); }, call_timeout_);
    };
    auto set = [this](const std::string & name, bool on) {
        return call_with_limit<void>([out = output_, name, on] { return out->set_muted(name, on); }, call_timeout_);
    };
    // The note goes to the disk before the mute, so no mute exists that a later start cannot find.
    auto note = [this](const std::string & name) -> bool {
        if (!state_file_) return true;
        const auto tmp = state_file_->string() + ".tmp";
        if (auto w = fsutil::write_file_atomic(*state_file_, nlohmann::json{{"output", name}}.dump(), tmp); !w) {
            log.warn("{}记录静音状态失败，不静音: {}", kFailurePrefix, w.error().error.description);
            return false;
        }
        return true;
    };
    auto forget = [this] {
        if (!state_file_) return;
        std::error_code ec;
        std::filesystem::remove(*state_file_, ec);
    };
    // An output an earlier process muted and never unmuted: unmuted now if it is still muted.
    auto recover = [&] {
        if (!state_file_) return;
        auto name = read_muted_output_note(*state_file_);
        if (!name) {
            forget();
            return;
        }
        auto state = read(*name);
        if (!state) {
            log.warn("{}读取上次静音的输出失败，下次启动再试: {}", kFailurePrefix, state.error());
            return;  // the note stays for the next try
        }
        if (!*state) {
            log.info("上次静音的输出已不存在，不再恢复: {}", *name);
        } else if (**state) {
            if (auto r = set(*name, false); !r) {
                log.warn("{}执行恢复命令失败: {}", kFailurePrefix, r.error());
                return;
            }
            log.info("已恢复上次录音时静音的输出: {}", *name);
        }
        forget();
    };
    auto restore = [&] {
        if (in_recording && muted) {
            if (auto r = set(*muted, false); r) {
                log.info("录音结束，已恢复系统音量状态: 正常");
                forget();
            } else {
                log.warn("{}执行恢复命令失败: {}", kFailurePrefix, r.error());
            }
        }
        in_recording = false;
        muted.reset();
    };
    while (auto job = rx.recv()) {
        if (*job == VolumeCommand::Recover) {
            if (!in_recording) recover();
            continue;
        }
        if (*job == VolumeCommand::Restore) {
            restore();
            continue;
        }
        if (in_recording) continue;
        if (state_file_ && std::filesystem::exists(*state_file_)) recover();  // an older note first
        auto state = read_default();
        if (!state) {
            log.warn("{}{}", kFailurePrefix, state.error());
            continue;
        }
        in_recording = true;
        if (state->muted) {
            log.info("系统已处于静音状态，跳过静音操作");
            continue;
        }
        if (!note(state->name)) continue;
        if (auto r = set(state->name, true); r) {
            muted = state->name;
            log.info("录音开始，已静音系统声音");
        } else {
            // The note stays: a call past its limit may still mute, and the next start's recover
            // job unmutes only an output that is muted then.
            log.warn("{}执行静音命令失败: {}", kFailurePrefix, r.error());
        }
    }
    // The process is ending (quit, SIGTERM): a recording still muted gets its output back.
    restore();
}

}  // namespace quorvel::volume_control
