/*
 * Answers the two commands behind downloading models by hand. model_files walks the model list and
 * each type's required entries, asks the store's location where an entry is or would go, and
 * builds the JSON with the hub addresses. open_model_folder checks the name against the catalogue,
 * creates the folder and hands it to the launcher. manual_download_commands wraps both and turns
 * error strings into command failures.
 */
#include "model_store/manual_download.h"

#include <system_error>

#include "asr_model_type/asr_model_type.h"
#include "fsutil/dirs.h"
#include "logging/log.h"

namespace quorvel::model_store {
namespace fs = std::filesystem;

namespace {
const logging::Logger manual_download_log{"quorvel_lib::model_store"};

// Complete: a regular file of exactly the catalogue's size (a ".part" or a short file is not).
bool file_complete(const fs::path & file, std::uint64_t size) {
    std::error_code ec;
    // file_size reports failure through ec and a huge value, so ec is read last; a missing file
    // already fails the first test.
    return fs::is_regular_file(file, ec) && fs::file_size(file, ec) == size && !ec;
}
}  // namespace

Json model_files(const ModelStore & store, std::string_view hub_url) {
    // A missing store is not an error here: shipped models are still listed, and entries found
    // nowhere get an empty folder and files marked absent.
    const auto base = store.location().base_dir();
    const std::string hub(hub_url);
    Json out = Json::array();
    for (const auto & info : store.available_models()) {
        Json folders = Json::array();
        for (const auto * spec : store.catalog().required_models(info.model_type)) {
            const auto found = store.location().find_model_dir(*spec);
            // Files go into the store; a model found complete elsewhere (shipped) is shown there.
            const auto dir = found ? *found : base ? *base / spec->dir_name : fs::path();
            Json files = Json::array();
            // Files of an entry found complete are present without a second check; otherwise each
            // is tested alone, so a half-fetched entry shows which are still needed.
            for (const auto & f : spec->files)
                files.push_back({{"path", f.path},
                                 {"size", f.size},
                                 {"url", hub_file_url(hub, *spec, f)},
                                 {"present", found.has_value() || (!dir.empty() && file_complete(dir / f.path, f.size))}});
            folders.push_back({{"dirName", spec->dir_name},
                               {"folder", dir.empty() ? std::string() : format_user_path(dir)},
                               {"source", hub + "/models/" + spec->repo_id},
                               {"complete", found.has_value()},
                               {"files", std::move(files)}});
        }
        out.push_back({{"modelType", std::string(asr_model_type::to_name(info.model_type))}, {"folders", std::move(folders)}});
    }
    return out;
}

std::expected<void, std::string> open_model_folder(const ModelStore & store, platform::system::ProcessLauncher & launcher,
                                                   std::string_view dir_name) {
    // Only a catalogue entry's own folder: the name never becomes a path of the caller's choosing.
    const auto * spec = store.catalog().find(dir_name);
    if (!spec) return std::unexpected("未知的模型目录: " + std::string(dir_name));
    const auto base = store.location().base_dir();
    if (!base) return std::unexpected(base.error());
    const auto dir = *base / spec->dir_name;
    // An entry not downloaded yet may have no folder to open. This is the store's folder even when
    // the entry is complete among the shipped models.
    if (auto made = fsutil::create_dir_all(dir); !made) return std::unexpected("创建模型目录失败: " + made.error());
    manual_download_log.info("打开模型目录: {}", fsutil::debug_path(dir));
    if (auto r = platform::system::open_path(launcher, dir.string()); !r) return std::unexpected("打开目录失败: " + r.error());
    return {};
}

std::vector<ipc::CommandSpec> manual_download_commands(ModelStore & store, platform::system::ProcessLauncher & launcher) {
    // The handlers keep references, so the store and launcher must outlive the returned commands.
    return {
        ipc::sync_command("get_model_files", [&store](const Json &) -> ipc::Result { return model_files(store, store.hub_url()); }),
        ipc::sync_command("open_model_folder", [&store, &launcher](const Json & args) -> ipc::Result {
            auto dir = ipc::Args("open_model_folder", args).required<std::string>("dirName");
            if (!dir) return std::unexpected(ipc::Failure(dir.error()));
            if (auto r = open_model_folder(store, launcher, *dir); !r) return std::unexpected(ipc::Failure(r.error()));
            return Json(nullptr);
        }),
    };
}

}  // namespace quorvel::model_store
