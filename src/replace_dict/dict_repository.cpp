#include "replace_dict/dict_repository.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "logging/log.h"
#include "text/utf8.h"

namespace quorvel::replace_dict {
namespace fs = std::filesystem;

namespace {
const logging::Logger log{"quorvel_lib::replace_dict::dict_repository"};

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::error_code posix_rename(const fs::path & from, const fs::path & to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    return {};
}
}  // namespace

JsonReplaceDictRepository::JsonReplaceDictRepository(fs::path path, RenameFn rename)
    : path_(std::move(path)), rename_(rename ? std::move(rename) : RenameFn(posix_rename)) {}

LoadResult JsonReplaceDictRepository::load() {
    std::error_code ec;
    (void)fs::status(path_, ec);
    if (ec || !fs::exists(path_, ec)) return std::optional<ReplaceDictConfig>{};

    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("无法打开配置文件: " + errno_text(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected("读取配置失败: " + errno_text(e));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!text::is_valid_utf8(text)) return std::unexpected(std::string("读取配置失败: stream did not contain valid UTF-8"));

    if (auto strict = parse_config_strict(text)) return std::optional<ReplaceDictConfig>(std::move(*strict));
    auto recovered = parse_config_recovery(text);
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
    tmp.replace_extension("json.tmp");

    const std::string body = config.to_pretty();

    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("创建临时文件失败: " + errno_text(errno));
    std::size_t done = 0;
    while (done < body.size()) {
        const auto n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected("写入临时文件失败: " + errno_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    (void)::fsync(fd);  // best effort; the rename below is what makes the write atomic
    ::close(fd);

    if (auto err = rename_(tmp, path_)) return std::unexpected("替换配置文件失败: " + fmt::format("{} (os error {})", err.message(), err.value()));

    log.info("[替换词典] 配置已写入持久化存储: {}", text::quoted(path_.string()));
    return {};
}

}  // namespace quorvel::replace_dict
