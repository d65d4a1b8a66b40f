#include "crypto_utils/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <openssl/rand.h>
#include <fmt/format.h>

#include "fsutil/file_io.h"

namespace quorvel::crypto_utils {

namespace fs = std::filesystem;

namespace {

std::expected<Key, std::string> read_key(const fs::path & path) {
    // Only a key of our own that nobody else can read protects what is encrypted under it.
    auto bytes = fsutil::read_private_file(path, 4096);
    if (!bytes) return std::unexpected(bytes.error().description);
    if (bytes->size() != Key{}.size())
        return std::unexpected(fmt::format("密钥文件长度错误: {} 字节 ({})", bytes->size(), path.string()));
    Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

bool write_all(int fd, const unsigned char * data, std::size_t n) {
    while (n > 0) {
        const auto w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Writes a fresh key to a private temporary file and links it into place: link() never replaces an
// existing name, so a key made meanwhile by someone else wins and ours is dropped.
std::expected<void, std::string> create_key(const fs::path & path) {
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::unexpected(std::string("随机数生成失败"));
    static std::atomic<unsigned> counter{0};
    const fs::path tmp = path.parent_path() / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter++);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fsutil::errno_text(errno));
    bool ok = write_all(fd, key.data(), key.size()) && ::fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ok = false;
        err = errno;
    }
    ::unlink(tmp.c_str());
    if (!ok) return std::unexpected(fsutil::errno_text(err));
    const auto dir = path.parent_path();
    if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

std::expected<Key, std::string> load_or_create_key_file(const fs::path & path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(fsutil::errno_text(errno));
        if (auto made = create_key(path); !made) return std::unexpected(made.error());
    }
    return read_key(path);
}

}  // namespace quorvel::crypto_utils
