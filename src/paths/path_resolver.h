#pragma once
// How modules find their files in the application data directory without depending on the core:
// the core hands them a resolver that creates the directory on first use.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::paths {

// Path of `file_name` in the application data directory, or the resolver's error text
// ("获取应用数据目录失败: …" / "创建应用数据目录失败: …").
using PathResolver = std::function<std::expected<std::filesystem::path, std::string>(std::string_view file_name)>;

}  // namespace quorvel::paths
