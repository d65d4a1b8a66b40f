#pragma once
// Opening model files. Only regular files are models: opening a FIFO for reading waits for a writer
// forever and a device never ends, so both are refused before anything blocks on them.
#include <cstdint>
#include <cstdio>
#include <memory>

namespace harkwell {

struct FileCloser {
    void operator()(std::FILE * f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

enum class FileOpen { Ok, Missing, NotRegular, Failed };

// Opens `path` (links followed) for binary reading when it is a regular file; `size` gets its length.
FileOpen open_model_file(const char * path, FilePtr & out, uint64_t & size);

}  // namespace harkwell
