/*
 * Decides which directories hold models and tells what is missing from them. At start-up
 * init_from_settings picks the store and the shipped-models directory and puts both into
 * ModelLocation; find_model_dir and pending_files then report what is complete and what is still
 * to be fetched. The rest serves a store move: prepare_user_dir turns the user's text into a real
 * directory, and paths_equal and is_path_inside compare normalised paths component by component.
 */
#include "model_store/location.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "logging/log.h"
#include "fsutil/dirs.h"
#include "fsutil/file_io.h"
#include "text/utf8.h"

namespace quorvel::model_store {
namespace fs = std::filesystem;

namespace {
const logging::Logger & log() {
    static const logging::Logger l{"quorvel_lib::model_store::location"};
    return l;
}

// Path components without empty or "." parts, so "a//b/" and "a/b" compare equal.
std::vector<std::string> components(const fs::path & p) {
    // ".." parts are kept: a missing path that normalize_for_compare could not resolve, such as
    // /a/../b, does not equal /b.
    std::vector<std::string> out;
    for (const auto & c : p) {
        auto s = c.string();
        if (s.empty() || s == ".") continue;
        out.push_back(std::move(s));
    }
    return out;
}

std::string optional_debug(const std::optional<fs::path> & p) {
    return p ? "Some(" + fsutil::debug_path(*p) + ")" : std::string("None");
}
}  // namespace

std::expected<fs::path, std::string> ModelLocation::base_dir() const {
    std::shared_lock lock(base_mu_);
    if (!base_) return std::unexpected(std::string(kNoStoreText));
    return *base_;
}

void ModelLocation::set_base_dir(std::optional<fs::path> dir) {
    std::unique_lock lock(base_mu_);
    base_ = std::move(dir);
}

std::optional<fs::path> ModelLocation::bundled_dir() const {
    std::shared_lock lock(bundled_mu_);
    return bundled_;
}

void ModelLocation::set_bundled_dir(std::optional<fs::path> dir) {
    std::unique_lock lock(bundled_mu_);
    bundled_ = std::move(dir);
}

std::optional<fs::path> ModelLocation::find_model_dir(const ModelSpec & spec) const {
    // Both paths are copied before any file is checked; the pointers in the loop refer to these
    // copies, with null for an absent directory.
    const auto bundled = bundled_dir();
    const auto base = base_dir();
    for (const auto * dir : {base ? &*base : nullptr, bundled ? &*bundled : nullptr})
        if (dir && spec.is_complete_in(*dir)) return *dir / spec.dir_name;
    return std::nullopt;
}

std::vector<PendingFile> pending_files(const Catalog & catalog, const ModelLocation & location, AsrModelType type,
                                       const fs::path & base) {
    std::vector<PendingFile> out;
    for (const auto * spec : catalog.required_models(type)) {
        // An entry complete in the shipped directory adds nothing here, even if base lacks it.
        // Otherwise only missing or wrong-sized files are listed: with two of three files
        // complete, one is.
        if (location.find_model_dir(*spec)) continue;
        const auto dir = base / spec->dir_name;
        for (const auto & f : spec->files)
            if (!fsutil::is_complete_file(dir / f.path, f.size)) out.push_back({spec, &f});
    }
    return out;
}

std::optional<fs::path> PlatformDirs::home_from_env() {
    const char * home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home);
}

void init_from_settings(ModelLocation & location, const Catalog & catalog,
                        const std::optional<std::string> & model_cache_dir, const PlatformDirs & dirs) {
    std::optional<fs::path> default_store;
    if (dirs.local_data_dir) default_store = *dirs.local_data_dir / "models";
    std::optional<fs::path> earlier_cache;
    if (dirs.home_dir) earlier_cache = *dirs.home_dir / ".cache" / "modelscope" / "hub" / "models" / "iic";

    std::optional<fs::path> chosen;
    // A setting of only blanks counts as unset and falls through to the next choice.
    const auto setting = model_cache_dir ? std::string(text::trim(*model_cache_dir)) : std::string();
    if (!setting.empty()) {
        // The user's choice is taken as it is: a store that is gone is recreated when opened.
        chosen = fs::path(setting);
    } else if (earlier_cache && [&] {
                   // One complete catalogue entry is enough to keep using the earlier cache;
                   // without one it is passed over for the default store.
                   for (const auto & spec : catalog.all())
                       if (spec.is_complete_in(*earlier_cache)) return true;
                   return false;
               }()) {
        chosen = earlier_cache;
    } else {
        // Empty when the platform gave no local data directory; base_dir then returns
        // kNoStoreText.
        chosen = default_store;
    }
    log().info("模型保存位置: {}", optional_debug(chosen));
    location.set_base_dir(chosen);

    std::optional<fs::path> bundled;
    if (dirs.resource_dir) {
        auto candidate = *dirs.resource_dir / "models";
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0) {
            log().info("检测到随包模型目录: {}", fsutil::debug_path(candidate));
            bundled = std::move(candidate);
        }
    }
    location.set_bundled_dir(bundled);
}

std::expected<fs::path, std::string> prepare_user_dir(std::string_view chosen) {
    const auto trimmed = std::string(text::trim(chosen));
    if (trimmed.empty()) return std::unexpected(std::string("模型保存位置不能为空"));
    const fs::path dir(trimmed);
    if (auto made = fsutil::create_dir_all(dir); !made) return std::unexpected("创建模型保存目录失败: " + made.error());
    std::error_code ec;
    // canonical fails on a path that does not exist, so the directory has to be created first. It
    // also resolves links and makes a relative path absolute.
    auto canonical = fs::canonical(dir, ec);
    if (ec) return std::unexpected("解析模型保存目录失败: " + fsutil::error_code_text(ec));
    return canonical;
}

std::string format_user_path(const fs::path & p) {
    const std::string s = p.string();
    static constexpr std::string_view unc = "\\\\?\\UNC\\";
    static constexpr std::string_view extended = "\\\\?\\";
    // The UNC prefix begins with the shorter one, so it must be tested first: \\?\UNC\host\share
    // becomes \\host\share, while \\?\C:\models becomes C:\models.
    if (s.starts_with(unc)) return "\\\\" + s.substr(unc.size());
    if (s.starts_with(extended)) return s.substr(extended.size());
    return s;
}

std::expected<fs::path, std::string> normalize_for_compare(const fs::path & p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) {
        // A path that cannot be examined is only made absolute; its links and ".." parts stay
        // unresolved, since canonical needs it to exist.
        if (p.is_absolute()) return p;
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) return std::unexpected("获取当前目录失败: " + fsutil::error_code_text(ec));
        return cwd / p;
    }
    std::error_code ec;
    auto canonical = fs::canonical(p, ec);
    if (ec) return std::unexpected("解析路径失败(" + p.string() + "): " + fsutil::error_code_text(ec));
    return canonical;
}

std::expected<bool, std::string> paths_equal(const fs::path & a, const fs::path & b) {
    auto na = normalize_for_compare(a);
    if (!na) return std::unexpected(na.error());
    auto nb = normalize_for_compare(b);
    if (!nb) return std::unexpected(nb.error());
    return components(*na) == components(*nb);
}

std::expected<bool, std::string> is_path_inside(const fs::path & path, const fs::path & parent) {
    auto np = normalize_for_compare(path);
    if (!np) return std::unexpected(np.error());
    auto nparent = normalize_for_compare(parent);
    if (!nparent) return std::unexpected(nparent.error());
    const auto inner = components(*np);
    const auto outer = components(*nparent);
    // Also keeps std::equal within inner. Whole components are compared, so /models2/x is not
    // inside /models, while /models/x is: the first two parts match and one is left over.
    if (inner.size() <= outer.size()) return false;
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace quorvel::model_store
