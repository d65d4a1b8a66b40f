/*
 * Keeps the dictionary in one JSON file at path_. load reads the text, tries the strict parser and
 * falls back to the recovery parser, while save writes the pretty form through a temporary file
 * and a rename. Failures come back as message text, with the failed step named in front.
 */
#include "replace_dict/dict_repository.h"

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "text/utf8.h"

namespace quorvel::replace_dict {
namespace fs = std::filesystem;

namespace {
const logging::Logger log{"quorvel_lib::replace_dict::dict_repository"};

const char * step_prefix(fsutil::AtomicStep step) {
    switch (step) {
    case fsutil::AtomicStep::CreateTemp: return "创建临时文件失败: ";
    case fsutil::AtomicStep::WriteTemp: return "写入临时文件失败: ";
    case fsutil::AtomicStep::Rename: break;
    }
    return "替换配置文件失败: ";
}
}  // namespace

JsonReplaceDictRepository::JsonReplaceDictRepository(fs::path path, fsutil::Syscalls sys)
    : path_(std::move(path)), sys_(std::move(sys)) {}

LoadResult JsonReplaceDictRepository::load() {
    std::error_code ec;
    (void)fs::status(path_, ec);
    // A status error is treated like a missing file: the caller gets an empty optional, not an
    // error.
    if (ec || !fs::exists(path_, ec)) return std::optional<ReplaceDictConfig>{};

    auto text = fsutil::read_utf8_file(path_);
    if (!text) {
        const auto & e = text.error();
        return std::unexpected((e.at_open ? "无法打开配置文件: " : "读取配置失败: ") + e.description);
    }
    if (auto strict = parse_config_strict(*text)) return std::optional<ReplaceDictConfig>(std::move(*strict));
    // Reached when strict reading refuses the text: {"replace_map":{"a":12}} fails there but loads
    // here as a → "12".
    auto recovered = parse_config_recovery(*text);
    if (!recovered) return std::unexpected("配置 JSON 解析失败: " + recovered.error());
    return std::optional<ReplaceDictConfig>(std::move(*recovered));
}

std::expected<void, std::string> JsonReplaceDictRepository::save(const ReplaceDictConfig & config) {
    std::error_code ec;
    if (path_.has_parent_path()) {
        fs::create_directories(path_.parent_path(), ec);
        if (ec) return std::unexpected("创建配置目录失败: " + ec.message());
    }
    fs::path tmp = path_;
    // A path of dict.json gives dict.json.tmp in the same directory, so the rename does not cross
    // directories.
    tmp.replace_extension("json.tmp");

    const std::string body = config.to_pretty();
    // The settings files' writer: the text reaches the device before the rename makes it the dictionary.
    if (auto w = fsutil::write_file_atomic(path_, body, tmp, sys_); !w)
        return std::unexpected(step_prefix(w.error().step) + w.error().error.description);

    log.info("[替换词典] 配置已写入持久化存储: {}", text::quoted(path_.string()));
    return {};
}

}  // namespace quorvel::replace_dict
