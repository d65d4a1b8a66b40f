#include "core/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace harkwell {

FileOpen open_model_file(const char * path, FilePtr & out, uint64_t & size) {
    out.reset();
    size = 0;
    if (path == nullptr) return FileOpen::Failed;
    // The name is checked before it is opened (opening some devices has effects of its own), and the
    // open descriptor again, in case the name changed in between.
    struct stat st {};
    if (::stat(path, &st) != 0) return errno == ENOENT ? FileOpen::Missing : FileOpen::Failed;
    if (!S_ISREG(st.st_mode)) return FileOpen::NotRegular;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? FileOpen::Missing : FileOpen::Failed;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FileOpen::NotRegular;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE * f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return FileOpen::Failed;
    }
    out.reset(f);
    size = static_cast<uint64_t>(st.st_size);
    return FileOpen::Ok;
}

}  // namespace harkwell
