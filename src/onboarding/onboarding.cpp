/*
 * Finishes onboarding in a fixed order: resolve the settings path, create the file if absent,
 * close the window, run the optional hook. An error from either of the first two steps returns at
 * once, leaving the window and the hook untouched. The command wrapper does this work on the
 * blocking pool.
 */
#include "onboarding/onboarding.h"

#include <sys/stat.h>

#include <memory>

#include "logging/log.h"

namespace quorvel::onboarding {

namespace {
const logging::Logger log{"quorvel_lib::onboarding::onboarding_command"};
}  // namespace

std::expected<void, std::string> complete_onboarding(const OnboardingDeps & deps) {
    log.info("[引导] 用户完成引导流程");
    auto path = deps.ui_settings_path();
    if (!path) return std::unexpected(path.error());
    // Any failure to read the file's metadata counts as absent.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        if (auto r = deps.save_default_ui_settings(); !r) return r;
        log.info("[引导] 已创建 ui_settings.json");
    } else {
        log.info("[引导] ui_settings.json 已存在，跳过覆盖");
    }
    if (deps.close_onboarding_window()) log.info("[引导] 已关闭引导窗口");
    if (deps.after_completion) deps.after_completion();
    return {};
}

std::vector<ipc::CommandSpec> onboarding_command_specs(OnboardingDeps deps) {
    // The handler and its jobs share one copy of the dependencies, so a job keeps them alive while
    // it runs on a pool thread.
    auto d = std::make_shared<OnboardingDeps>(std::move(deps));
    return {ipc::async_command("complete_onboarding", [d](nlohmann::json) -> ipc::AsyncResult {
        auto work = [d] { return complete_onboarding(*d); };
        auto r = co_await d->runtime.run_blocking(std::move(work));
        if (!r) co_return std::unexpected(ipc::Failure(r.error()));
        co_return nlohmann::json(nullptr);
    })};
}

}  // namespace quorvel::onboarding
