/*
 * Loads, saves, imports and exports the replacement dictionary and exposes these operations as IPC
 * commands. Each operation resolves the dictionary's path anew and builds a repository for it;
 * changes then go through the shared store, while plain reads use the repository directly.
 * Failures become CommandErrors that keep the underlying text as details, except in the plain
 * read, which returns the text itself. The command handlers check their arguments first and run
 * the file work on the blocking pool.
 */
#include "replace_dict/dict_command.h"

#include <fmt/format.h>

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "text/utf8.h"

namespace quorvel::replace_dict {
namespace {

namespace rows = error::rows;
using error::CommandError;

const logging::Logger dict_command_log{"quorvel_lib::replace_dict::dict_command"};

CommandError file_error(const error::ErrorRow & row, std::string details) {
    return error::of(row).with_details(std::move(details));
}

}  // namespace

// Sorts errors by their wording: a text containing "过长" (too long) or "验证" (validation) becomes a
// validation error and is not logged, while any other text counts as a failed write. Rewording the
// store's messages can therefore change which error the user sees.
CommandError map_replace_dict_save_error(const std::string & text) {
    if (text.find("过长") != std::string::npos || text.find("验证") != std::string::npos)
        return error::validation_failed(text);
    dict_command_log.error("[替换词典] 写入配置失败: {}", text);
    return file_error(rows::file_write_failed, text);
}

std::expected<ReplaceDictConfig, std::string> ReplaceDictCommands::get_postprocess_config() const {
    auto path = resolve(kDictFileName);
    if (!path) return std::unexpected(path.error());
    auto loaded = JsonReplaceDictRepository(*path).load();
    if (!loaded) return std::unexpected(loaded.error());
    // load has two levels: an error, or success with an optional config. Success without a config
    // gives an empty dictionary, not a failure.
    ReplaceDictConfig config = loaded->value_or(ReplaceDictConfig{});
    dict_command_log.info("加载替换词典，共 {} 条规则", config.size());
    return config;
}

std::expected<bool, CommandError> ReplaceDictCommands::save_postprocess_config(const SaveReplaceDictPayload & payload) const {
    auto path = resolve(kDictFileName);
    if (!path) {
        dict_command_log.error("[替换词典] 初始化主存储失败: {}", path.error());
        // Reported as a failed write because the user asked to save; import and export report the
        // same failure as a failed read.
        return std::unexpected(file_error(rows::file_write_failed, path.error()));
    }
    JsonReplaceDictRepository repo(*path);
    // The store returns the saved config, and the count logged below comes from that and not from
    // the payload.
    auto saved = store.save_config(repo, payload.replace_map);
    if (!saved) return std::unexpected(map_replace_dict_save_error(saved.error()));
    dict_command_log.info("保存替换词典成功，已更新内存缓存，共 {} 条规则", saved->size());
    return true;
}

// Reads and parses the chosen file before touching the dictionary, so an unreadable or malformed
// file leaves the stored rules as they were.
std::expected<Json, CommandError> ReplaceDictCommands::import_replace_dict(const std::string & file_path) const {
    // Trimming serves the blank test only; the path is then used exactly as given.
    if (text::trim(file_path).empty()) return std::unexpected(error::of(rows::file_path_required));
    // This local does not hide the text namespace in the calls below, since a name before :: is
    // looked up only among namespaces, types and templates.
    auto text = fsutil::read_utf8_file(file_path);
    if (!text) {
        dict_command_log.error("[替换词典] 读取导入文件失败: path={}, error={}", text::quoted(file_path), text.error().description);
        return std::unexpected(
            file_error(text.error().not_found() ? rows::file_not_found : rows::file_read_failed, text.error().description));
    }
    auto file = ReplaceDictImportFile::parse(*text);
    if (!file) {
        dict_command_log.warn("[替换词典] 导入文件格式不正确: path={}, error={}", text::quoted(file_path), file.error());
        return std::unexpected(file_error(rows::file_invalid_format, file.error()));
    }
    auto path = resolve(kDictFileName);
    if (!path) {
        dict_command_log.error("[替换词典] 初始化主存储失败: {}", path.error());
        return std::unexpected(file_error(rows::file_read_failed, path.error()));
    }
    JsonReplaceDictRepository repo(*path);
    auto outcome = store.import_config(repo, file->replace_map);
    if (!outcome) {
        const auto & e = outcome.error();
        // Every case must return: the code after the switch dereferences outcome, which holds no
        // value on this path. A new kind needs a case here.
        switch (e.kind) {
        case ReplaceDictImportError::Kind::Load:
            dict_command_log.error("[替换词典] 读取本地配置失败: {}", e.text);
            return std::unexpected(file_error(rows::file_read_failed, e.text));
        case ReplaceDictImportError::Kind::InvalidRule:
            dict_command_log.warn("[替换词典] 导入文件包含非法规则: {}", e.text);
            return std::unexpected(file_error(rows::file_invalid_format, e.text));
        case ReplaceDictImportError::Kind::Save:
            // No log line here, because the mapping function logs write failures itself.
            return std::unexpected(map_replace_dict_save_error(e.text));
        }
    }
    const auto total = outcome->config.size();
    dict_command_log.info("导入替换词典完成，新增 {} 条，跳过重复 {} 条，共 {} 条", outcome->imported_count,
             outcome->skipped_duplicate_count, total);
    // The answer carries the whole resulting config along with the counts, so the caller need not
    // load it again.
    Json result = Json::object();
    result["config"] = outcome->config.to_answer();
    result["importedCount"] = outcome->imported_count;
    result["skippedDuplicateCount"] = outcome->skipped_duplicate_count;
    result["totalCount"] = total;
    return result;
}

// Exports what the repository loads from disk, not the store's state in memory.
std::expected<std::string, CommandError> ReplaceDictCommands::export_replace_dict(const std::string & output_path) const {
    if (text::trim(output_path).empty()) return std::unexpected(error::of(rows::file_path_required));
    auto path = resolve(kDictFileName);
    if (!path) {
        dict_command_log.error("[替换词典] 初始化主存储失败: {}", path.error());
        return std::unexpected(file_error(rows::file_read_failed, path.error()));
    }
    auto loaded = JsonReplaceDictRepository(*path).load();
    if (!loaded) {
        dict_command_log.error("[替换词典] 读取导出数据失败: {}", loaded.error());
        return std::unexpected(file_error(rows::file_read_failed, loaded.error()));
    }
    // With no stored config this still writes a file, holding an empty dictionary.
    const std::string body = loaded->value_or(ReplaceDictConfig{}).to_pretty();
    if (auto w = fsutil::write_file(output_path, body); !w) {
        dict_command_log.error("[替换词典] 写入导出文件失败: path={}, error={}", text::quoted(output_path), w.error().description);
        return std::unexpected(file_error(rows::file_write_failed, w.error().description));
    }
    // Handing back the path unchanged tells the caller where the file was written.
    return output_path;
}

std::vector<ipc::CommandSpec> replace_dict_command_specs(ReplaceDictRuntimeStore & store, PathResolver resolve,
                                                        runtime::Runtime & runtime) {
    // Shared because the handlers outlive this function: each one copies the pointer, and so does
    // each closure sent to the pool, which keeps the commands alive until the last of them is
    // gone. The runtime is captured by reference and must outlive the returned specs.
    auto cmds = std::make_shared<ReplaceDictCommands>(ReplaceDictCommands{store, std::move(resolve)});
    using nlohmann::json;
    std::vector<ipc::CommandSpec> specs;
    // Reading, importing and exporting files of up to many thousand rules: blocking-pool work.
    specs.push_back(ipc::async_command("get_postprocess_config", [cmds, &runtime](json) -> ipc::AsyncResult {
        auto read = [cmds] { return cmds->get_postprocess_config(); };
        auto r = co_await runtime.run_blocking(std::move(read));
        // The error here is a plain string, whereas the other three commands pass on a
        // CommandError.
        if (!r) co_return std::unexpected(ipc::Failure{r.error()});
        co_return r->to_answer();  // the rules in the file's order
    }));
    specs.push_back(ipc::async_command("save_postprocess_config", [cmds, &runtime](json args) -> ipc::AsyncResult {
        ipc::Args a("save_postprocess_config", args);
        // Checked in two stages: first that a payload is there at all, then that it has the right
        // shape. The second failure is reported through a.invalid, so it names the argument.
        auto raw = a.required<json>("payload");
        if (!raw) co_return std::unexpected(ipc::Failure{raw.error()});
        auto payload = SaveReplaceDictPayload::from_json(*raw);
        if (!payload) co_return std::unexpected(ipc::Failure{a.invalid("payload", payload.error())});
        // Compiling the matchers and writing the file: blocking-pool work, serialised by the store.
        auto save = [cmds, p = std::move(*payload)] { return cmds->save_postprocess_config(p); };
        auto r = co_await runtime.run_blocking(std::move(save));
        if (!r) co_return std::unexpected(ipc::Failure{r.error()});
        // The stored value is true whenever this line is reached, as failures left through the
        // error above.
        co_return Json(*r);
    }));
    specs.push_back(ipc::async_command("import_replace_dict", [cmds, &runtime](json args) -> ipc::AsyncResult {
        // Only the presence and type of the argument are checked here; a blank path is turned down
        // later, by import_replace_dict itself.
        auto path = ipc::Args("import_replace_dict", args).required<std::string>("filePath");
        if (!path) co_return std::unexpected(ipc::Failure{path.error()});
        auto import = [cmds, p = std::move(*path)] { return cmds->import_replace_dict(p); };
        auto r = co_await runtime.run_blocking(std::move(import));
        if (!r) co_return std::unexpected(ipc::Failure{r.error()});
        // The result is Json already, so it is moved out and not wrapped again.
        co_return std::move(*r);
    }));
    specs.push_back(ipc::async_command("export_replace_dict", [cmds, &runtime](json args) -> ipc::AsyncResult {
        auto path = ipc::Args("export_replace_dict", args).required<std::string>("outputPath");
        if (!path) co_return std::unexpected(ipc::Failure{path.error()});
        // The trailing underscore is needed because export is a C++ keyword.
        auto export_ = [cmds, p = std::move(*path)] { return cmds->export_replace_dict(p); };
        auto r = co_await runtime.run_blocking(std::move(export_));
        if (!r) co_return std::unexpected(ipc::Failure{r.error()});
        co_return Json(*r);
    }));
    return specs;
}

}  // namespace quorvel::replace_dict
