/*
 * Manages a desktop autostart entry as one file whose presence and marker lines are the whole
 * state, so nothing is cached between calls. for_current_user picks the path and the executable.
 * Enabling then escapes that executable path and replaces the file in one step, disabling deletes
 * it, and the query reads it afresh. System failures come back as text with the errno value.
 */
#include "platform/system/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace quorvel::platform::system {

namespace fs = std::filesystem;

namespace {

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// The bytes go to a temporary file beside the target, because rename replaces a file in one step
// only within a single filesystem. A reader sees the old entry or the new one, not half of it.
std::expected<void, std::string> write_atomically(const fs::path & path, const std::string & bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    const fs::path tmp = path.parent_path() / fmt::format(".{}.tmp-{}", path.filename().string(), ::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::string_view rest = bytes;
    int err = 0;
    // write may take fewer bytes than offered, so the loop drops what was taken and goes on; a
    // signal that interrupts it just means another try.
    while (!rest.empty()) {
        const auto n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Data is flushed before the rename, so that after a crash the final name does not point at
    // contents that were not stored. The first error is kept, and any error skips the rename.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> desktop_exec_value(const std::string & program) {
    if (program.find_first_of("\n\r") != std::string::npos) return std::unexpected("program path contains a line break");
    // Reserved characters force quoting; inside quotes ", `, $ and \ take a backslash. The value
    // itself is then an escaped string, so every backslash is doubled once more, and a literal %
    // is written %% (field codes).
    const bool quote = program.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos;
    // For /opt/a$b the first pass gives "/opt/a\$b" with its quotes, and the second gives
    // "/opt/a\\$b". A path such as /opt/50% needs no quotes and becomes /opt/50%%.
    std::string arg;
    for (char c : program) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
        arg += c;
    }
    if (quote) arg = "\"" + arg + "\"";
    std::string value;
    for (char c : arg) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return value;
}

XdgAutostart::XdgAutostart(fs::path entry_file, std::string app_name, fs::path exec_path)
    : entry_file_(std::move(entry_file)), app_name_(std::move(app_name)), exec_path_(std::move(exec_path)) {}

std::expected<XdgAutostart, std::string> XdgAutostart::for_current_user(const std::string & identifier,
                                                                        const std::string & app_name) {
    fs::path config;
    // An empty or relative value is passed over, and HOME is tried next under the same test.
    if (const char * x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
        config = x;
    else if (const char * h = std::getenv("HOME"); h && *h == '/')
        config = fs::path(h) / ".config";
    else
        return std::unexpected("neither XDG_CONFIG_HOME nor HOME is set");
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    return XdgAutostart(config / "autostart" / (identifier + ".desktop"), app_name, exe);
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
    std::ifstream in(entry_file_);
    if (!in) {
        std::error_code ec;
        // A missing file means disabled, not failed. If the file exists but would not open, ec
        // holds no error, so EACCES is reported.
        if (!fs::exists(entry_file_, ec) && !ec) return false;
        return std::unexpected(os_error(ec ? ec.value() : EACCES));
    }
    // An entry the desktop was told to hide does not start.
    std::string line;
    while (std::getline(in, line))
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    return true;
}

// The whole file is rewritten, so a Hidden=true line from before is gone and is_enabled then
// answers true.
std::expected<void, std::string> XdgAutostart::enable() {
    auto exec = desktop_exec_value(exec_path_.string());
    if (!exec) return std::unexpected(exec.error());
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << app_name_ << "\n"
        << "Exec=" << *exec << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return write_atomically(entry_file_, out.str());
}

std::expected<void, std::string> XdgAutostart::disable() {
    // An entry that is already absent counts as success, so disabling twice is harmless.
    if (::unlink(entry_file_.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace quorvel::platform::system
