#include "model_store/fs_util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorvel::model_store {

std::string io_text(const std::error_code & ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io_text(ec.value());
    return ec.message();
}

std::string io_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string debug_path(const std::filesystem::path & p) {
    std::string out = "\"";
    for (unsigned char c : p.string()) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

bool is_complete_file(const std::filesystem::path & p, std::uint64_t size) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

std::error_code create_dirs(const std::filesystem::path & p) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return ec;
}

}  // namespace quorvel::model_store
