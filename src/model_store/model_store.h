#pragma once
// The model-store service: state of the store for each model type, downloads, deletion, moving the
// store, and opening it in the file manager. Changes of the store are serialised by `store_lock()`,
// an asynchronous mutex whose waiters (in arrival order) suspend instead of holding a thread; the
// transfers and file operations themselves run on the run time's blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "json/json.h"

#include "error/command_error.h"
#include "events/events.h"
#include "model_store/catalog.h"
#include "model_store/downloader.h"
#include "model_store/location.h"
#include "platform/system/process_launcher.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

namespace quorvel::model_store {

// What the store needs of the UI settings; the settings store implements it over ui_settings.json.
class StoreSettings {
public:
    virtual ~StoreSettings() = default;
    // `asr_model_type` of the settings as read now (defaults when the file is missing or broken).
    virtual std::string asr_model_type() const = 0;
    // `model_cache_dir` of the settings as read now.
    virtual std::optional<std::string> model_cache_dir() const = 0;
    // Reads the settings, sets `model_cache_dir` and writes them; the failure text of the write.
    virtual std::expected<void, std::string> save_model_cache_dir(const std::string & shown) = 0;
};

struct ModelStoreOptions {
    DownloaderConfig downloader;
};

struct AsrModelInfo {
    AsrModelType model_type{};
    std::string display_name;
    bool is_downloaded = false;
    std::uint64_t download_size = 0;
    std::vector<std::string> languages;
    Json to_json() const;
};

struct StoreMoveResult {
    std::string path;  // display form of the store now in use
    std::uint64_t migrated_model_count = 0;
    bool restart_required = false;
    Json to_json() const;
};

class ModelStore {
public:
    // `is_recording`: whether a recording session exists in any phase (read under the runtime's lock).
    // `launcher` starts the file manager. `runtime` runs the transfers and file work on its blocking
    // pool.
    ModelStore(const Catalog & catalog, ModelLocation & location, StoreSettings & settings, events::Events events,
               std::function<bool()> is_recording, platform::system::ProcessLauncher & launcher,
               runtime::Runtime & runtime, ModelStoreOptions options = {});

    // The model-store lock: held for a whole download, move or deletion; a model change only tries it.
    runtime::AsyncMutex & store_lock() { return lock_; }
    const Catalog & catalog() const { return catalog_; }
    ModelLocation & location() { return location_; }
    const ModelLocation & location() const { return location_; }
    const std::string & hub_url() const { return options_.downloader.hub_base_url; }

    std::vector<PendingFile> pending_files(AsrModelType type, const std::filesystem::path & base) const;
    // Catalogue bytes still missing from the current store (0 without a store).
    std::uint64_t download_size(AsrModelType type) const;
    bool is_ready(AsrModelType type) const;
    bool selected_model_needs_download() const;
    // The six recognition models for the model list, in the list's order.
    std::vector<AsrModelInfo> available_models() const;

    std::expected<void, std::string> open_model_store_dir() const;
    std::expected<std::string, std::string> get_model_store_dir() const;

    // Awaits the store lock (arrival order), downloads on the blocking pool, releases the lock
    // whatever the outcome.
    asio::awaitable<std::expected<void, DownloadError>> download_models(AsrModelType type);
    // The download itself, blocking, for a caller that already holds the lock.
    std::expected<void, DownloadError> download_missing(AsrModelType type, std::stop_token stop = {});

    // Command bodies. A failed download answers "settings.download_failed" with the reason's key
    // ("error.download.network", ...) as its details.
    asio::awaitable<std::expected<void, error::CommandError>> download_model_by_type(AsrModelType type);
    asio::awaitable<std::expected<void, error::CommandError>> delete_asr_model(AsrModelType type);
    asio::awaitable<std::expected<StoreMoveResult, std::string>> set_model_store_dir(std::string path);

private:
    template <class F> auto on_blocking_pool(const char * prefix, F job) -> asio::awaitable<std::invoke_result_t<F &>>;

    const Catalog & catalog_;
    ModelLocation & location_;
    StoreSettings & settings_;
    std::function<bool()> is_recording_;
    platform::system::ProcessLauncher & launcher_;
    runtime::Runtime & runtime_;
    ModelStoreOptions options_;
    Downloader downloader_;
    runtime::AsyncMutex lock_;
};

}  // namespace quorvel::model_store
