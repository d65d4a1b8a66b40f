#include "transcribe/postprocess/hotword_runtime.h"

#include <exception>

#include "logging/log.h"
#include "transcribe/postprocess/hotword_list.h"

namespace quorvel::transcribe {
namespace {
const logging::Logger log{"quorvel_lib::transcribe::hotword_runtime"};
}

HotwordRuntimeManager::HotwordRuntimeManager(HotwordEngineSource & engines, paths::PathResolver resolve,
                                             Spawner spawn_blocking)
    : engines_(engines), resolve_(std::move(resolve)), spawn_(std::move(spawn_blocking)) {}

bool HotwordRuntimeManager::already_applied(const std::optional<HotwordRuntimeState> & record, std::uint64_t generation,
                                            const std::vector<std::string> & hotwords) {
    return record && record->generation == generation && record->hotwords == hotwords;
}

std::optional<HotwordRuntimeState> HotwordRuntimeManager::record() const {
    std::lock_guard lock(mu_);
    return record_;
}

void HotwordRuntimeManager::schedule_reconcile(std::string reason) {
    spawn_([this, reason = std::move(reason)] {
        auto r = reconcile_now();
        if (!r) log.warn("[HotwordRuntime] 收敛失败(reason={}): {}", reason, r.error());
    });
}

std::expected<void, std::string> HotwordRuntimeManager::reconcile_now() {
    std::lock_guard lock(mu_);
    auto engine = engines_.snapshot();  // destroyed before `lock`: the read handle goes first
    if (!engine) {
        log.debug("[HotwordRuntime] ASR 引擎尚未就绪，跳过本次收敛");
        return {};
    }
    if (!engine->contextual) return {};

    std::expected<std::vector<std::string>, std::string> words;
    try {
        words = read_effective_hotwords(resolve_);
    } catch (const std::exception & e) {
        return std::unexpected(std::string("热词读取任务失败: ") + e.what());
    }
    if (!words) return std::unexpected(words.error());
    if (already_applied(record_, engine->generation, *words)) {
        log.write(logging::Level::Trace,
                  fmt::format("[HotwordRuntime] 引擎代次 {} 的热词未变化，跳过重复编译", engine->generation));
        return {};
    }
    if (auto applied = engine->apply_hotwords(*words); !applied) return std::unexpected(applied.error());
    record_ = HotwordRuntimeState{engine->generation, std::move(*words)};
    return {};
}

void HotwordRuntimeManager::release_engine_for_switch() {
    std::lock_guard lock(mu_);
    engines_.unload();
}

}  // namespace quorvel::transcribe
