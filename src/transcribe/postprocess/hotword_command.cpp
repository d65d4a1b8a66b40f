/*
 * Serves the hotword page straight from the stored file, keeping no list in memory. `specs` wraps
 * the methods as IPC handlers that unpack the arguments and turn results or errors into replies.
 * Saving and importing share one path: normalise, check lengths, write the file, and only then
 * call the reconcile callback. Reading and exporting change nothing in the stored list and trigger
 * no callback.
 */
#include "transcribe/postprocess/hotword_command.h"

#include <unordered_set>

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "text/utf8.h"
#include "transcribe/postprocess/hotword_list.h"

namespace quorvel::transcribe {
namespace {

namespace rows = error::rows;
using error::CommandError;

const logging::Logger hotword_command_log{"quorvel_lib::transcribe::hotword_command"};

CommandError with(const error::ErrorRow & row, std::string details) { return error::of(row).with_details(std::move(details)); }

}  // namespace

// Lengths are counted in characters, not bytes, and an entry of exactly the maximum passes. Both
// callers run this before they write, so one over-long entry rejects the whole request and leaves
// the stored file as it was.
std::expected<void, CommandError> validate_hotword_lengths(const std::vector<std::string> & hotwords) {
    for (const auto & w : hotwords) {
        const auto n = text::char_count(w);
        if (n > kMaxHotwordChars) {
            hotword_command_log.warn("[Hotword] 热词长度超限: length={}, max={}, hotword={}", n, kMaxHotwordChars, text::quoted(w));
            return std::unexpected(error::of(rows::hotword_too_long));
        }
    }
    return {};
}

HotwordCommands::HotwordCommands(paths::PathResolver resolve, std::function<void(std::string)> schedule_reconcile)
    : resolve_(std::move(resolve)), schedule_(std::move(schedule_reconcile)) {}

// Returns the effective list, so an over-long entry typed into the file by hand is not shown.
// Since saving replaces the whole file, saving this list again also drops such an entry from disk.
std::expected<std::vector<std::string>, std::string> HotwordCommands::get_hotwords() const {
    auto words = read_effective_hotwords(resolve_);
    if (!words) return std::unexpected(words.error());
    hotword_command_log.debug("加载热词列表，共 {} 个热词", words->size());
    return words;
}

std::expected<void, CommandError> HotwordCommands::save_hotwords(const std::vector<std::string> & hotwords) const {
    auto path = resolve_(kHotwordsFileName);
    if (!path) {
        hotword_command_log.error("[Hotword] 获取热词文件路径失败: {}", path.error());
        return std::unexpected(error::of(rows::hotword_save_failed));
    }
    // Trimming comes before the length check, so surrounding blanks do not count towards the
    // limit. Repeated entries are dropped without an error, and their count is not reported here.
    const auto words = normalize_hotwords_with_duplicate_count(hotwords).words;
    if (auto v = validate_hotword_lengths(words); !v) return v;
    if (auto w = write_hotwords_to_path(*path, words); !w) {
        // The reply carries only the general save error; the path and cause go to the log. Import
        // and export put the cause into the error's details as well.
        hotword_command_log.error("[Hotword] 保存热词文件失败: path={}, error={}", text::quoted(path->string()), w.error());
        return std::unexpected(error::of(rows::hotword_save_failed));
    }
    hotword_command_log.debug("保存热词列表成功，共 {} 个热词", words.size());
    // Must follow the successful write, because a reconciliation reads the list back from the
    // file. Saving an empty list is valid and gets here too.
    schedule_("hotword_saved");
    return {};
}

std::expected<std::string, CommandError> HotwordCommands::export_hotwords(const std::string & output_path) const {
    // The trimmed copy serves only the blank test; the path is then used exactly as given.
    if (text::trim(output_path).empty()) return std::unexpected(error::of(rows::file_path_required));
    auto path = resolve_(kHotwordsFileName);
    if (!path) {
        hotword_command_log.error("[Hotword] 获取本地文件路径失败: {}", path.error());
        return std::unexpected(with(rows::file_read_failed, path.error()));
    }
    // With no stored file the list is empty, and the export still succeeds with an empty output
    // file.
    auto words = read_hotwords_from_path(*path);  // over-long entries typed in by hand are exported too
    if (!words) {
        hotword_command_log.error("[Hotword] 读取导出数据失败: path={}, error={}", text::quoted(path->string()), words.error());
        return std::unexpected(with(rows::file_read_failed, words.error()));
    }
    std::string body;
    // Every entry ends with a line feed here, while the stored file has none after its last entry.
    // Import reads both forms the same way.
    for (const auto & w : *words) body += w + "\n";
    if (auto w = fsutil::write_file(output_path, body); !w) {
        hotword_command_log.error("[Hotword] 写入导出文件失败: path={}, error={}", text::quoted(output_path), w.error().description);
        return std::unexpected(with(rows::file_write_failed, w.error().description));
    }
    return output_path;
}

std::expected<nlohmann::ordered_json, CommandError> HotwordCommands::import_hotwords(const std::string & file_path) const {
    if (text::trim(file_path).empty()) return std::unexpected(error::of(rows::file_path_required));
    auto text = fsutil::read_utf8_file(file_path);
    if (!text) {
        hotword_command_log.error("[Hotword] 读取导入文件失败: path={}, error={}", text::quoted(file_path), text.error().description);
        // A missing file gets its own error so the page can tell a wrong path from an unreadable
        // file.
        return std::unexpected(
            with(text.error().not_found() ? rows::file_not_found : rows::file_read_failed, text.error().description));
    }
    const auto incoming = normalize_hotwords_with_duplicate_count(split_hotword_lines(*text));
    // Checked before the stored list is read, so a bad import file fails as a whole and no part of
    // it is merged. The error is wrapped again because the two functions return different value
    // types.
    if (auto v = validate_hotword_lengths(incoming.words); !v) return std::unexpected(v.error());

    auto path = resolve_(kHotwordsFileName);
    if (!path) {
        hotword_command_log.error("[Hotword] 获取本地文件路径失败: {}", path.error());
        return std::unexpected(with(rows::file_read_failed, path.error()));
    }
    auto stored = read_hotwords_from_path(*path);
    if (!stored) {
        hotword_command_log.error("[Hotword] 读取本地文件失败: path={}, error={}", text::quoted(path->string()), stored.error());
        return std::unexpected(with(rows::file_read_failed, stored.error()));
    }
    // The stored entries come first and keep their order. Over-long ones are left out, so the
    // import also removes them from the file when it writes the result.
    auto result = build_effective_hotwords(*stored);
    std::unordered_set<std::string> seen(result.begin(), result.end());
    std::size_t imported = 0, skipped = 0;
    // Adds the entries not yet stored, comparing exactly, letter case included. With A and B
    // stored and an import file of B, C, C, `incoming` holds B and C with one duplicate: B is
    // skipped and C added.
    for (const auto & w : incoming.words) {
        if (!seen.insert(w).second) {
            ++skipped;
            continue;
        }
        result.push_back(w);
        ++imported;
    }
    // Repeats inside the import file count as skipped too. In the example above this gives 1
    // imported, 2 skipped and 3 in total.
    skipped += incoming.duplicates;
    if (auto w = write_hotwords_to_path(*path, result); !w) {
        hotword_command_log.error("[Hotword] 写入导入结果失败: path={}, error={}", text::quoted(path->string()), w.error());
        return std::unexpected(with(rows::file_write_failed, w.error()));
    }
    // Runs after the write, as in save_hotwords, even when the import added nothing new.
    schedule_("hotword_imported");
    hotword_command_log.info("导入热词完成，新增 {} 条，跳过重复 {} 条，共 {} 条", imported, skipped, result.size());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["hotwords"] = result;
    out["importedCount"] = imported;
    out["skippedDuplicateCount"] = skipped;
    out["totalCount"] = result.size();
    return out;
}

std::vector<ipc::CommandSpec> HotwordCommands::specs() const {
    using nlohmann::json;
    // The handlers share a copy of this object, so they stay usable after the original is gone.
    // The copied resolver and callback still depend on whatever they refer to themselves.
    auto self = std::make_shared<HotwordCommands>(*this);
    // Generic because the methods fail with different types: get_hotwords with a plain string, the
    // others with a CommandError.
    auto fail = [](auto e) -> ipc::Result { return std::unexpected(ipc::Failure{std::move(e)}); };
    return {
        {"get_hotwords", ipc::Mode::Sync,
         [self, fail](const json &) -> ipc::Result {
             auto r = self->get_hotwords();
             return r ? ipc::Result(json(*r)) : fail(r.error());
         }},
        {"save_hotwords", ipc::Mode::Sync,
         [self, fail](const json & args) -> ipc::Result {
             // A failure to get the argument is returned before the method runs, so a malformed
             // call never reaches the disk.
             auto words = ipc::Args("save_hotwords", args).required<std::vector<std::string>>("hotwords");
             if (!words) return fail(words.error());
             auto r = self->save_hotwords(*words);
             // A save has nothing to return, so success is reported as JSON null.
             return r ? ipc::Result(json(nullptr)) : fail(r.error());
         }},
        {"import_hotwords", ipc::Mode::Sync,
         [self, fail](const json & args) -> ipc::Result {
             auto path = ipc::Args("import_hotwords", args).required<std::string>("filePath");
             if (!path) return fail(path.error());
             auto r = self->import_hotwords(*path);
             return r ? ipc::Result(std::move(*r)) : fail(r.error());
         }},
        {"export_hotwords", ipc::Mode::Sync,
         [self, fail](const json & args) -> ipc::Result {
             auto path = ipc::Args("export_hotwords", args).required<std::string>("outputPath");
             if (!path) return fail(path.error());
             auto r = self->export_hotwords(*path);
             return r ? ipc::Result(json(*r)) : fail(r.error());
         }},
    };
}

}  // namespace quorvel::transcribe
