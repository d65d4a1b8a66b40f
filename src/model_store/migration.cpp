/*
 * Copies complete models to a new store and deletes the old copies in a separate call, so the
 * caller can switch stores in between. copy_complete_models records which files it really copied,
 * and cleanup_copied_models deletes from that record alone. Both stop at the first error and leave
 * in place what was done so far.
 */
#include "model_store/migration.h"

#include <unistd.h>

#include <cerrno>

#include "fsutil/dirs.h"
#include "fsutil/file_io.h"

namespace quorvel::model_store {
namespace fs = std::filesystem;

std::expected<std::vector<MigratedModel>, std::string> copy_complete_models(const Catalog & catalog,
                                                                            const fs::path & old_dir,
                                                                            const fs::path & new_dir) {
    std::vector<MigratedModel> out;
    for (const auto & spec : catalog.all()) {
        if (!spec.is_complete_in(old_dir)) continue;
        const auto from = old_dir / spec.dir_name;
        const auto to = new_dir / spec.dir_name;
        if (auto made = fsutil::create_dir_all(to); !made) return std::unexpected("创建目标模型目录失败(" + spec.dir_name + "): " + made.error());
        MigratedModel moved{&spec, {}};
        for (const auto & f : spec.files) {
            const auto target = to / f.path;
            // Lets a move that failed halfway be repeated: files it finished are skipped. They are
            // then also missing from copied_files, so their old copies stay.
            if (fsutil::is_complete_file(target, f.size)) continue;
            // Removing the name first means a link at the target is replaced, not written through
            // to the file it points at.
            if (::unlink(target.c_str()) != 0 && errno != ENOENT)
                return std::unexpected("清理不完整目标文件失败(" + f.path + "): " + fsutil::errno_text(errno));
            std::error_code ec;
            fs::copy_file(from / f.path, target, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected("复制模型文件失败(" + spec.dir_name + "/" + f.path + "): " + fsutil::error_code_text(ec));
            moved.copied_files.push_back(f.path);
        }
        if (!spec.is_complete_in(new_dir)) return std::unexpected("迁移后模型校验失败: " + spec.dir_name);
        // Listed even when copied_files is empty, so the entry still counts as moved.
        out.push_back(std::move(moved));
    }
    return out;
}

std::expected<void, std::string> cleanup_copied_models(const fs::path & old_dir, const std::vector<MigratedModel> & models) {
    for (const auto & m : models) {
        const auto dir = old_dir / m.spec->dir_name;
        // A file already gone counts as deleted. The rmdir after the loop removes only an empty
        // directory, so a folder with other files stays.
        for (const auto & file : m.copied_files)
            if (::unlink((dir / file).c_str()) != 0 && errno != ENOENT)
                return std::unexpected("删除旧模型文件失败(" + m.spec->dir_name + "): " + fsutil::errno_text(errno));
        (void)::rmdir(dir.c_str());
    }
    return {};
}

}  // namespace quorvel::model_store
