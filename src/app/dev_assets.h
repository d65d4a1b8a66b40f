#pragma once
// Development mode: QUORVEL_DEV_UI_DIR names a front-end build folder (ui/dist) whose files the
// windows are served in place of the compiled-in ones, so a rebuilt front end shows without
// rebuilding the program.
#include <memory>

#include "platform/shell/assets.h"

namespace quorvel::app {

inline constexpr const char * kDevUiDirVariable = "QUORVEL_DEV_UI_DIR";

// The folder's assets when the variable names a folder with an index.html, else null (a variable
// that names anything else is logged and ignored).
std::shared_ptr<platform::shell::AssetSource> dev_assets_from_environment();

}  // namespace quorvel::app
