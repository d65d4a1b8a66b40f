/*
 * Chooses between a front-end folder named by the environment and the built-in pages, with null
 * meaning the latter.
 */
#include "app/dev_assets.h"

#include <cstdlib>
#include <filesystem>

#include "logging/log.h"

namespace quorvel::app {

namespace {
const logging::Logger dev_assets_log{"quorvel_lib::assets"};
}  // namespace

std::shared_ptr<platform::shell::AssetSource> dev_assets_from_environment() {
    const char * dir = std::getenv(kDevUiDirVariable);
    // Unset and empty count the same, and neither is logged.
    if (!dir || !*dir) return nullptr;
    std::error_code ec;
    // Made absolute so that a later change of working directory cannot redirect the folder. The
    // error-code overloads report failures through `ec` instead of throwing.
    const auto root = std::filesystem::absolute(dir, ec);
    if (ec || !std::filesystem::is_regular_file(root / "index.html", ec)) {
        dev_assets_log.warn("[前端] 开发模式目录无效，使用内置页面 dir={}", dir);
        return nullptr;
    }
    dev_assets_log.info("[前端] 开发模式：从目录加载页面 dir={}", root.string());
    return std::make_shared<platform::shell::FolderAssets>(root);
}

}  // namespace quorvel::app
