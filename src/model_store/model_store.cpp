/*
 * Tells which models are present and carries out downloads, deletions and store moves. Readiness
 * and size queries look at the files afresh on each call, without taking lock_. The coroutines
 * download_models, delete_asr_model and set_model_store_dir take lock_ and keep it until they
 * finish, with the long file work handed to the blocking pool. Deletions and moves are refused
 * while recording, and a move saves the setting before it switches the location and removes old
 * files.
 */
#include "model_store/model_store.h"

#include <utility>

#include "logging/log.h"
#include "fsutil/dirs.h"
#include "fsutil/file_io.h"
#include "model_store/migration.h"
#include "runtime/describe.h"

namespace quorvel::model_store {
namespace fs = std::filesystem;

namespace {
const logging::Logger & model_store_log() {
    static const logging::Logger l{"quorvel_lib::model_store"};
    return l;
}

constexpr const char * kRecordingMoveText = "正在录音中，无法迁移模型位置";

std::string describe(std::exception_ptr e) { return runtime::describe(std::move(e), "unknown failure"); }
}  // namespace

// Runs a long file job on the blocking pool. A job that throws is reported with the caller's prefix
// inside the job (no exception object crosses threads); so is a pool that is gone.
template <class F> auto ModelStore::on_blocking_pool(const char * prefix, F job) -> asio::awaitable<std::invoke_result_t<F &>> {
    using R = std::invoke_result_t<F &>;
    // R must be an expected whose error can be made from a string; for a download the text becomes
    // a DownloadError with reason Other.
    auto guarded = [prefix, job = std::move(job)]() mutable -> R {
        try {
            return job();
        } catch (...) {
            return std::unexpected(prefix + describe(std::current_exception()));
        }
    };
    std::exception_ptr failed;
    try {
        co_return co_await runtime_.run_blocking(std::move(guarded));
    } catch (...) {
        failed = std::current_exception();
    }
    co_return std::unexpected(prefix + describe(failed));
}

Json AsrModelInfo::to_json() const {
    return {{"modelType", std::string(asr_model_type::to_name(model_type))},
            {"displayName", display_name},
            {"isDownloaded", is_downloaded},
            {"downloadSize", download_size},
            {"languages", languages}};
}

Json StoreMoveResult::to_json() const {
    return {{"path", path}, {"migratedModelCount", migrated_model_count}, {"restartRequired", restart_required}};
}

// downloader_ is built from catalog_, location_ and options_, so these must be declared before it
// in the class; the Downloader keeps references to the first two.
ModelStore::ModelStore(const Catalog & catalog, ModelLocation & location, StoreSettings & settings,
                       events::Events events, std::function<bool()> is_recording,
                       platform::system::ProcessLauncher & launcher, runtime::Runtime & runtime,
                       ModelStoreOptions options)
    : catalog_(catalog), location_(location), settings_(settings), is_recording_(std::move(is_recording)),
      launcher_(launcher), runtime_(runtime), options_(std::move(options)),
      downloader_(catalog_, location_, std::move(events), options_.downloader) {}

std::vector<PendingFile> ModelStore::pending_files(AsrModelType type, const fs::path & base) const {
    return model_store::pending_files(catalog_, location_, type, base);
}

// Counts whole files, whatever a ".part" file already holds: with files of 100 and 20 bytes of
// which the second is complete, the result is 100. Zero can also mean that there is no store, so
// is_ready is the test for presence.
std::uint64_t ModelStore::download_size(AsrModelType type) const {
    auto base = location_.base_dir();
    if (!base) return 0;
    std::uint64_t sum = 0;
    for (const auto & p : pending_files(type, *base)) sum += p.file->size;
    return sum;
}

// Each required entry may be in either directory, so a type can be ready with one model in the
// store and another among the shipped ones.
bool ModelStore::is_ready(AsrModelType type) const {
    for (const auto * spec : catalog_.required_models(type))
        if (!location_.find_model_dir(*spec)) return false;
    return true;
}

bool ModelStore::selected_model_needs_download() const {
    return !is_ready(model_type_or_default(settings_.asr_model_type()));
}

std::vector<AsrModelInfo> ModelStore::available_models() const {
    // The order here is the order of the returned list, which model_files follows too. A type not
    // in this table appears in neither.
    static const std::pair<AsrModelType, const char *> kList[] = {
        {AsrModelType::ParaformerChinese, "paraformer-large-zh-cn(专用中文模型)"},
        {AsrModelType::ParaformerEnglish, "paraformer-large-en(专用英文模型)"},
        {AsrModelType::ParaformerChineseContextual,
         "paraformer-large-zh-cn-contextual(中文热词增强模型，支持专有名词，更准更高内存占用)"},
        {AsrModelType::SenseVoiceSmall, "SenseVoice-Small"},
        {AsrModelType::FunAsrNano, "Fun-ASR-Nano"},
        {AsrModelType::Qwen3Asr1_7B, "Qwen3-ASR-1.7B"},
    };
    std::vector<AsrModelInfo> out;
    for (const auto & [type, name] : kList)
        out.push_back({type, name, is_ready(type), download_size(type), model_languages(type)});
    return out;
}

std::expected<void, std::string> ModelStore::open_model_store_dir() const {
    auto base = location_.base_dir();
    if (!base) return std::unexpected(base.error());
    if (auto made = fsutil::create_dir_all(*base); !made) return std::unexpected("创建模型目录失败: " + made.error());
    model_store_log().info("打开模型保存目录: {}", fsutil::debug_path(*base));
    // The path is one argument of the opener, never part of a command line.
    if (auto r = platform::system::open_path(launcher_, base->string()); !r)
        return std::unexpected("打开目录失败: " + r.error());
    return {};
}

std::expected<std::string, std::string> ModelStore::get_model_store_dir() const {
    auto base = location_.base_dir();
    if (!base) return std::unexpected(base.error());
    return format_user_path(*base);
}

asio::awaitable<std::expected<void, DownloadError>> ModelStore::download_models(AsrModelType type) {
    // Held in the coroutine until the job ends, so a deletion or move waits for the whole
    // download.
    auto guard = co_await lock_.async_lock();
    auto download = [this, type] { return downloader_.download_missing(type); };
    co_return co_await on_blocking_pool("下载任务失败: ", std::move(download));
}

// Runs on the caller's thread and, unlike download_models, does not take lock_; a caller that
// needs to exclude deletions and moves meanwhile has to arrange it.
std::expected<void, DownloadError> ModelStore::download_missing(AsrModelType type, std::stop_token stop) {
    return downloader_.download_missing(type, std::move(stop));
}

asio::awaitable<std::expected<void, error::CommandError>> ModelStore::download_model_by_type(AsrModelType type) {
    if (auto r = co_await download_models(type); !r) {
        // The full text goes to the log alone; the caller gets the general failure with the
        // reason's key as details.
        model_store_log().error("模型下载失败 {}: {}", asr_model_type::to_name(type), r.error().text);
        co_return std::unexpected(error::of(error::rows::download_failed).with_details(download_reason_key(r.error().reason)));
    }
    co_return std::expected<void, error::CommandError>{};
}

asio::awaitable<std::expected<void, error::CommandError>> ModelStore::delete_asr_model(AsrModelType type) {
    if (is_recording_()) co_return std::unexpected(error::of(error::rows::model_busy_recording));
    auto guard = co_await lock_.async_lock();
    // A recording may have started while this waited behind a download.
    if (is_recording_()) co_return std::unexpected(error::of(error::rows::model_busy_recording));

    // Only the type's own model: the shared voice-activity and punctuation models stay.
    const auto & spec = catalog_.recognition_model(type);
    auto remove = [this, &spec]() -> std::expected<void, std::string> {
        // Read inside the job, with lock_ held, so a move that was ahead in the queue has already
        // switched the store.
        auto base = location_.base_dir();
        if (!base) return std::unexpected(base.error());
        model_store_log().info("删除模型: {}", fsutil::debug_path(*base / spec.dir_name));
        if (auto r = spec.remove_from(*base); !r) return std::unexpected("删除模型文件失败: " + r.error());
        return {};
    };
    auto result = co_await on_blocking_pool("删除模型任务失败: ", std::move(remove));
    if (!result) {
        model_store_log().error("删除模型失败 {}: {}", asr_model_type::to_name(type), result.error());
        co_return std::unexpected(error::of(error::rows::delete_model_failed));
    }
    co_return std::expected<void, error::CommandError>{};
}

asio::awaitable<std::expected<StoreMoveResult, std::string>> ModelStore::set_model_store_dir(std::string path) {
    using Result = std::expected<StoreMoveResult, std::string>;
    if (is_recording_()) co_return std::unexpected(std::string(kRecordingMoveText));
    auto guard = co_await lock_.async_lock();
    // Repeated because a recording can start during the wait for lock_.
    if (is_recording_()) co_return std::unexpected(std::string(kRecordingMoveText));

    auto old_dir = location_.base_dir();
    if (!old_dir) co_return std::unexpected(old_dir.error());
    auto prepare = [path] { return prepare_user_dir(path); };
    auto new_dir = co_await on_blocking_pool("创建模型保存目录失败: ", std::move(prepare));
    if (!new_dir) co_return std::unexpected(new_dir.error());

    // prepare_user_dir has created and resolved the new directory by now, so a link to the
    // existing store compares equal and ends here with nothing moved or saved and no restart.
    auto same = paths_equal(*old_dir, *new_dir);
    if (!same) co_return std::unexpected(same.error());
    if (*same) co_return Result(StoreMoveResult{format_user_path(*old_dir), 0, false});

    // Only this direction is refused: from /m to /m/new fails, while from /m/new to /m goes on.
    auto inside = is_path_inside(*new_dir, *old_dir);
    if (!inside) co_return std::unexpected(inside.error());
    if (*inside) co_return std::unexpected(std::string("新模型保存位置不能位于旧模型目录内部"));

    // Gigabytes may move: the copy runs on the blocking pool while this task holds the lock.
    auto copy = [this, from = *old_dir, to = *new_dir] { return copy_complete_models(catalog_, from, to); };
    auto migrated = co_await on_blocking_pool("迁移模型任务失败: ", std::move(copy));
    if (!migrated) co_return std::unexpected(migrated.error());

    const auto shown = format_user_path(*new_dir);
    // A failed save returns before the location changes or an old file is deleted, so the old
    // store stays in use in full. Copies already made remain in the new directory, where a later
    // attempt finds and keeps them.
    auto save = [this, shown] { return settings_.save_model_cache_dir(shown); };
    if (auto r = co_await runtime_.run_blocking(std::move(save)); !r) co_return std::unexpected(r.error());
    // Has to come before the cleanup, so that find_model_dir does not look in a store that is
    // being emptied.
    location_.set_base_dir(*new_dir);

    if (!migrated->empty()) {
        auto cleanup = [from = *old_dir, models = *migrated] { return cleanup_copied_models(from, models); };
        // The move has already taken effect, so a failure here is logged and does not change the
        // result; old files may remain.
        if (auto r = co_await on_blocking_pool("清理旧模型任务失败: ", std::move(cleanup)); !r)
            model_store_log().warn("模型保存位置已更新，但清理旧模型文件失败: {}", r.error());
    }

    model_store_log().info("模型保存位置已更新: {} -> {}, 迁移模型数: {}", fsutil::debug_path(*old_dir), fsutil::debug_path(*new_dir),
               migrated->size());
    co_return Result(StoreMoveResult{shown, migrated->size(), true});
}

}  // namespace quorvel::model_store
