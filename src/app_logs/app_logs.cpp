/*
 * Exports the tail of the application log without the records that carry transcribed text. The
 * command handler passes the destination to export_recent_logs, which checks both paths, reads the
 * whole log, has filter_recent_lines drop marked records and keep the last lines, and replaces the
 * destination with the result. Failures travel back as messages and become the command's failure.
 */
#include "app_logs/app_logs.h"

#include <sys/stat.h>

#include <array>
#include <deque>

#include "fsutil/file_io.h"

namespace quorvel::app_logs {

namespace fs = std::filesystem;

namespace {

// Matched as plain substrings anywhere in a line, so the full-width and ASCII bracket spellings
// each need an entry of their own.
constexpr std::array<std::string_view, 5> kMarkers = {"转录完成:", "转录结果:", "ASR转录完成（无标点）:",
                                                      "ASR转录完成(无标点):", "标点添加完成:"};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Invalid sequences become U+FFFD, one per maximal bad prefix, as a lossy decoder does.
std::string lossy_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // Length by lead byte; 0 marks a byte that cannot start a sequence, such as a lone
        // continuation byte, C0, C1 or F5 and above.
        std::size_t len = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
        std::size_t ok = len == 0 ? 0 : 1;
        for (std::size_t k = 1; k < len && i + k < in.size(); ++k) {
            const auto b = static_cast<unsigned char>(in[i + k]);
            // The second byte has a narrower range after four lead bytes: this shuts out overlong
            // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
            unsigned char lo = 0x80, hi = 0xbf;
            if (k == 1) {
                if (c == 0xe0) lo = 0xa0;
                if (c == 0xed) hi = 0x9f;
                if (c == 0xf0) lo = 0x90;
                if (c == 0xf4) hi = 0x8f;
            }
            if (b < lo || b > hi) break;
            ++ok;
        }
        if (len != 0 && ok == len) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips just the bytes that fitted, at least one so the loop advances. E4 BD 41 gives
            // one U+FFFD for the first two bytes, and 41 is then read as "A".
            i += std::max<std::size_t>(ok, 1);
        }
    }
    return out;
}

}  // namespace

bool is_record_header(std::string_view l) {
    // 23 is the length of the shape below, so the loop can index the line without further checks.
    if (l.size() < 23) return false;
    static constexpr std::string_view shape = "[dddd-dd-dd][dd:dd:dd][";
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !digit(l[i]) : l[i] != shape[i]) return false;
    return true;
}

bool has_transcript_marker(std::string_view line) {
    for (auto m : kMarkers)
        if (line.find(m) != std::string_view::npos) return true;
    return false;
}

std::string filter_recent_lines(std::string_view log_text) {
    // The ring holds views into this string, so it must live until the output has been put
    // together.
    const std::string text = lossy_utf8(log_text);
    std::deque<std::string_view> ring;
    bool dropping = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // A transcript may run over several lines. Once a marked line is dropped, the lines after
        // it go too, until a record header without a marker ends the drop; a header with a marker
        // starts the next one.
        if (dropping && !is_record_header(line)) continue;
        if (has_transcript_marker(line)) {
            dropping = true;
            continue;
        }
        // Dropped lines never enter the ring, so the limit counts exported lines only, and the
        // oldest makes room for the newest.
        if (ring.size() == kMaxExportedLines) ring.pop_front();
        ring.push_back(line);
        dropping = false;
    }
    std::string out;
    for (auto l : ring) {
        // Each line gets a newline, the last one too, even if the log ended without one.
        out.append(l);
        out += '\n';
    }
    return out;
}

std::expected<void, std::string> export_recent_logs(const std::string & output_path,
                                                    const std::expected<fs::path, std::string> & log_file) {
    if (output_path.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return std::unexpected(std::string("导出路径不能为空"));
    if (!log_file) return std::unexpected("获取日志目录失败: " + log_file.error());
    struct stat st {};
    if (::stat(log_file->c_str(), &st) != 0) return std::unexpected(std::string("未找到应用日志文件"));
    // The same file by any name: the path itself, a relative path or a link leading to it.
    std::error_code ec;
    const fs::path out(output_path);
    // The lexical comparison needs no file access; equivalent then catches links and relative
    // names. With `ec` it does not throw, and it yields false when the destination does not exist
    // yet.
    if (out.lexically_normal() == log_file->lexically_normal() || fs::equivalent(out, *log_file, ec))
        return std::unexpected(std::string("导出路径不能覆盖当前日志文件"));
    auto text = fsutil::read_file(*log_file);
    if (!text) return std::unexpected("读取日志文件失败: " + text.error().description);
    // Written beside the destination and renamed over it: an export that fails part-way leaves
    // whatever was there before.
    const fs::path tmp = out.parent_path() / ("." + out.filename().string() + ".export-tmp");
    if (auto w = fsutil::write_file_atomic(out, filter_recent_lines(*text), tmp); !w)
        return std::unexpected("写入日志文件失败: " + w.error().error.description);
    return {};
}

std::vector<ipc::CommandSpec> app_logs_command_specs(std::function<std::expected<fs::path, std::string>()> log_file) {
    return {ipc::sync_command("export_recent_logs", [log_file = std::move(log_file)](const nlohmann::json & args) -> ipc::Result {
        auto path = ipc::Args("export_recent_logs", args).required<std::string>("outputPath");
        if (!path) return std::unexpected(ipc::Failure(path.error()));
        // The log path is asked for on each call, after the argument has been accepted, not once
        // when the row is built.
        if (auto r = export_recent_logs(*path, log_file()); !r) return std::unexpected(ipc::Failure(r.error()));
        return nlohmann::json(*path);
    })};
}

}  // namespace quorvel::app_logs
