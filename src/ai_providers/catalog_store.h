#pragma once
// ai_providers.json in the application data directory: the catalogue read anew at every use, saved
// whole, and created at first start (taking over the API keys an older ai_settings.json kept).
//
// The file holds no plain key: each provider carries "api_key_encoded" (sensitive_data.h). Every
// save goes through a temporary file, flushed and renamed over the old one, mode 0600, under one
// lock that also covers the load-change-save of the provider and model operations, so changes made
// at the same time are all kept. A file that cannot be read or parsed is copied aside
// ("ai_providers.json.bad-<time>") before a save replaces it. A stored key this install cannot
// decrypt is kept and written back as it was.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "ai_providers/catalog_model.h"
#include "crypto_utils/sensitive_data.h"
#include "paths/path_resolver.h"

namespace quorvel::ai_providers {

inline constexpr std::string_view kCatalogFileName = "ai_providers.json";

struct CatalogDeps {
    paths::PathResolver resolve;
    const crypto_utils::SensitiveDataCipher & cipher;
    std::function<std::int64_t()> now_seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
};

class ProviderCatalog {
public:
    explicit ProviderCatalog(CatalogDeps deps) : d_(std::move(deps)) {}

    // Never fails: the default catalogue when the file is missing or unusable (logged).
    AiProviders load_ai_providers() const;
    AiProviders load_ai_providers_from_path(const std::filesystem::path & path) const;
    // Errors: "解析配置路径失败: …", "创建目录失败: …", "序列化配置失败: …", "写入配置文件失败: …".
    std::expected<void, std::string> save_ai_providers(const AiProviders & catalogue);
    // Creates the file from the defaults and the legacy keys when nothing exists at its path.
    std::expected<void, std::string> init_ai_providers_if_needed();

    // The provider and model operations: load, change, save, under the file's lock. A provider's
    // key is taken as the page sends it back: the mask keeps the stored key (and adds none), an
    // empty key clears a readable one but keeps one that could not be decrypted, any other is new.
    std::expected<Provider, std::string> add_provider(Provider provider);
    std::expected<Provider, std::string> update_provider(Provider provider);
    std::expected<void, std::string> delete_provider(const std::string & provider_id);
    std::expected<Model, std::string> add_model(const std::string & provider_id, Model model);
    std::expected<void, std::string> delete_model(const std::string & provider_id, const std::string & model_id);

private:
    // The catalogue of a file's text, or why it is unusable. Keys that fail to decrypt are kept;
    // without `decrypt` only whether the text reads is of interest.
    std::expected<AiProviders, std::string> decode(std::string_view text, bool decrypt) const;
    std::expected<void, std::string> save_locked(const AiProviders & catalogue);
    template <class T, class Change> std::expected<T, std::string> change(Change && change);

    CatalogDeps d_;
    std::mutex mu_;
};

}  // namespace quorvel::ai_providers
