/*
 * Turns the hotword file into a clean list and back. Reading goes from the whole text to lines,
 * then to trimmed unique entries, and for the effective list on to a length filter. The length
 * filter is a separate step so that callers can choose: read_hotwords_from_path keeps over-long
 * entries, read_effective_hotwords does not. Writing does no clean-up of its own and expects words
 * that are already normalised.
 */
#include "transcribe/postprocess/hotword_list.h"

#include <unordered_set>

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "text/utf8.h"

namespace quorvel::transcribe {
namespace fs = std::filesystem;
namespace {

const logging::Logger log{"quorvel_lib::transcribe::hotword_command"};

}  // namespace

std::vector<std::string> split_hotword_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        auto end = lf;
        // The test against `start` keeps an empty line from looking at the character before it,
        // which for a leading line feed would lie outside the text. "a\r\n\nb" splits into "a", ""
        // and "b".
        if (end > start && text[end - 1] == '\r') --end;
        lines.emplace_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

NormalizedHotwords normalize_hotwords_with_duplicate_count(const std::vector<std::string> & words) {
    NormalizedHotwords out;
    std::unordered_set<std::string> seen;
    for (const auto & w : words) {
        const auto t = text::trim(w);
        if (t.empty()) continue;
        // Compares the trimmed form, so "abc" and " abc " are duplicates, while "ABC" is a
        // different entry. Blank entries were skipped above and are not counted.
        if (!seen.emplace(t).second) {
            ++out.duplicates;
            continue;
        }
        out.words.emplace_back(t);
    }
    return out;
}

std::vector<std::string> build_effective_hotwords(const std::vector<std::string> & words) {
    // Normalising first means an over-long word listed twice is counted once in the warning below.
    auto normalized = normalize_hotwords_with_duplicate_count(words).words;
    std::vector<std::string> out;
    std::size_t dropped = 0;
    for (auto & w : normalized) {
        if (text::char_count(w) > kMaxHotwordChars) {
            ++dropped;
            continue;
        }
        out.push_back(std::move(w));
    }
    if (dropped > 0) log.warn("[Hotword] 加载时跳过 {} 条超长热词", dropped);
    return out;
}

std::expected<std::vector<std::string>, std::string> read_hotwords_from_path(const fs::path & path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec || !fs::exists(path, ec)) return std::vector<std::string>{};
    auto text = fsutil::read_utf8_file(path);
    if (!text) return std::unexpected("读取热词文件失败: " + text.error().description);
    return normalize_hotwords_with_duplicate_count(split_hotword_lines(*text)).words;
}

std::expected<std::vector<std::string>, std::string> read_effective_hotwords(const paths::PathResolver & resolve) {
    auto path = resolve(kHotwordsFileName);
    if (!path) return std::unexpected(path.error());
    auto words = read_hotwords_from_path(*path);
    if (!words) return std::unexpected(words.error());
    return build_effective_hotwords(*words);
}

std::expected<void, std::string> write_hotwords_to_path(const fs::path & path, const std::vector<std::string> & words) {
    std::string body;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) body += '\n';
        body += words[i];
    }
    // A reconciliation may read the file at any moment: it must see the old or the new list whole.
    fs::path tmp = path;
    // Appended to the full path, giving hotwords.txt.tmp beside hotwords.txt. Both are then in one
    // directory, so the final rename does not have to cross file systems.
    tmp += ".tmp";
    if (auto w = fsutil::write_file_atomic(path, body, tmp); !w) return std::unexpected("保存热词文件失败: " + w.error().error.description);
    return {};
}

}  // namespace quorvel::transcribe
