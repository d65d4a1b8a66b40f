/*
 * Turns system errors and paths into log text, tests a file against an exact size and creates
 * directories, returning file-system failures rather than throwing them.
 */
#include "model_store/fs_util.h"

#include <sys/stat.h>



#include "fsutil/file_io.h"
#include "text/utf8.h"

namespace quorvel::model_store {

std::string io_text(const std::error_code & ec) {
    // In these two categories the value is an errno number, so both overloads give the same text;
    // other categories supply their own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io_text(ec.value());
    return ec.message();
}

std::string io_text(int err) { return fsutil::errno_text(err); }

std::string debug_path(const std::filesystem::path & p) { return text::quoted(p.string()); }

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
