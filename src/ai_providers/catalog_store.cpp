/*
 * Keeps the provider catalogue in one JSON file with encrypted keys, and applies edits to it.
 * There is no copy in memory: an edit takes the lock, loads the file, changes the loaded records
 * and writes the whole file again. Loading puts decrypted keys on the records, or keeps the
 * ciphertext that did not decrypt; saving seals the keys again or writes that ciphertext back. A
 * file that is missing or unusable loads as the default catalogue, which is why saving first sets
 * aside an old file that does not parse.
 */
#include "ai_providers/catalog_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <variant>

#include <fmt/format.h>

#include "ai_providers/default_catalog.h"
#include "fsutil/dirs.h"
#include "fsutil/text_file.h"
#include "crypto_utils/base64.h"
#include "crypto_utils/random.h"
#include "fsutil/file_io.h"
#include "logging/log.h"
#include "logging/peer_text.h"
#include "text/json_limits.h"
#include "text/utf8.h"

namespace quorvel::ai_providers {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const logging::Logger log{"quorvel_lib::ai_providers"};

// lstat does not follow links, so a link to a missing file still counts as existing and does not
// look like a first start.
bool path_exists(const fs::path & p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Writes through a private (0600) temporary file renamed over the target.
std::expected<void, std::string> write_private_file(const fs::path & path, std::string_view bytes) {
    // The process id and the counter keep names apart between processes and between calls, for
    // example ".ai_providers.json.tmp-4021-0". The file lies beside its target because a rename
    // cannot cross file systems.
    static std::atomic<unsigned> counter{0};
    const fs::path tmp = path.parent_path() / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter++);
    fsutil::Syscalls sys;
    // The mode asked for by the writer is ignored and 0600 used instead, so the file is private
    // from its creation and not only after a later chmod.
    sys.open = [](const char * p, int flags, mode_t) { return ::open(p, flags, 0600); };
    if (auto w = fsutil::write_file_atomic(path, bytes, tmp, sys); !w) return std::unexpected(w.error().error.description);
    return {};
}

// Names a provider for the log from its raw JSON, since this is needed before the record has been
// parsed and either field may be missing or of the wrong type.
std::string label_of(const json & element) {
    if (auto it = element.find("display_name"); it != element.end() && it->is_string()) return it->get<std::string>();
    if (auto it = element.find("id"); it != element.end() && it->is_string()) return it->get<std::string>();
    return "?";
}

}  // namespace

// Takes the keys out of the tree first, then parses the rest strictly, then joins the two by
// index. The indexes stay right because the parser keeps each element in order or fails as a
// whole. With `decrypt` false the cipher is not touched and no stored key is set: the result only
// tells whether the document reads.
std::expected<AiProviders, std::string> ProviderCatalog::decode(std::string_view text, bool decrypt) const {
    auto doc = text::parse_json_limited<json>(text);
    if (!doc) return std::unexpected(doc.error());
    // By provider index, the keys read from their stored forms: they are set on the parsed records,
    // never written into the tree, and a plain "api_key" beside one gives way to it.
    std::vector<std::pair<std::size_t, crypto_utils::Secret>> keys;
    std::vector<std::pair<std::size_t, std::string>> kept;  // ciphertext that did not decrypt here
    if (doc->is_object()) {
        auto list = doc->find("providers");
        if (list != doc->end() && list->is_array()) {
            for (std::size_t i = 0; i < list->size(); ++i) {
                auto & e = (*list)[i];
                // Left in place for the strict parser, which rejects the document because of it.
                if (!e.is_object()) continue;
                auto enc = e.find("api_key_encoded");
                auto b64 = e.find("api_key_base64");
                std::optional<crypto_utils::Secret> key;
                if (!decrypt) {
                    // only whether the document reads
                } else if (enc != e.end() && enc->is_string() && !enc->get<std::string>().empty()) {
                    // A non-empty encrypted form shuts out the base64 one, even when it fails to
                    // decrypt.
                    const auto stored = enc->get<std::string>();
                    if (auto plain = d_.cipher.decrypt_with_migration(stored)) {
                        key = std::move(plain->text);
                    } else {
                        log.warn("[AI Providers] {} 的 API Key 无法解密，保留原密文: {}", logging::peer_text(label_of(e)), logging::peer_text(plain.error()));
                        kept.emplace_back(i, stored);
                    }
                } else if (b64 != e.end() && b64->is_string() && !b64->get<std::string>().empty()) {
                    // Text that is not base64, or whose bytes are not UTF-8, yields no key; a
                    // plain "api_key" in the record then still counts.
                    auto raw = crypto_utils::base64_decode(b64->get<std::string>());
                    if (raw && text::is_valid_utf8(*raw)) key = crypto_utils::Secret(std::move(*raw));
                }
                if (key) {
                    // With the plain field gone, one of the wrong type cannot fail a record whose
                    // stored key was read.
                    e.erase("api_key");
                    keys.emplace_back(i, std::move(*key));
                }
                // `enc` and `b64` may point to the erased members and must not be used after this.
                e.erase("api_key_encoded");
                e.erase("api_key_base64");
            }
        }
    }
    auto catalogue = ai_providers_from_json(*doc);
    if (!catalogue) return std::unexpected(catalogue.error());
    for (auto & [i, key] : keys)
        if (i < catalogue->providers.size()) catalogue->providers[i].api_key = std::move(key);
    // Runs after the keys are set: ciphertext is kept only for a provider that ended up with no
    // key, so a plain "api_key" in the same record wins over it.
    for (auto & [i, blob] : kept)
        if (i < catalogue->providers.size() && catalogue->providers[i].api_key.empty())
            catalogue->providers[i].undecrypted_key = std::move(blob);
    return catalogue;
}

AiProviders ProviderCatalog::load_ai_providers() const {
    auto path = d_.resolve(kCatalogFileName);
    if (!path) {
        log.warn("[AI Providers] 解析配置路径失败: {}, 使用默认配置", path.error());
        return default_ai_providers();
    }
    return load_ai_providers_from_path(*path);
}

// Each failure gives the defaults in memory and leaves the file as it is. No lock is taken here,
// and none may be added: edits call this while holding `mu_`.
AiProviders ProviderCatalog::load_ai_providers_from_path(const fs::path & path) const {
    if (!path_exists(path)) {
        log.info("[AI Providers] 配置文件不存在，使用默认配置");
        return default_ai_providers();
    }
    auto text = fsutil::read_utf8_file(path, fsutil::kStateFileMaxBytes);
    if (!text) {
        log.error("[AI Providers] 读取配置文件失败: {}", text.error().description);
        return default_ai_providers();
    }
    auto catalogue = decode(*text, true);
    if (!catalogue) {
        log.error("[AI Providers] 解析配置失败: {}", logging::peer_text(catalogue.error()));
        return default_ai_providers();
    }
    log.debug("[AI Providers] 配置已加载并解码");
    return std::move(*catalogue);
}

// For callers that do not hold `mu_`; code that already holds it calls the inner function
// directly.
std::expected<void, std::string> ProviderCatalog::save_ai_providers(const AiProviders & catalogue) {
    std::lock_guard lock(mu_);
    return save_locked(catalogue);
}

// The caller must hold `mu_`. The complete text is built before the file is touched, so a key that
// cannot be encrypted leaves the old file in place.
std::expected<void, std::string> ProviderCatalog::save_locked(const AiProviders & catalogue) {
    auto path = d_.resolve(kCatalogFileName);
    if (!path) return std::unexpected("解析配置路径失败: " + path.error());
    if (path->has_parent_path())
        if (auto r = fsutil::create_dir_all(path->parent_path()); !r) return std::unexpected("创建目录失败: " + r.error());

    json tree = json::object();
    tree["version"] = catalogue.version;
    json providers = json::array();
    for (const auto & p : catalogue.providers) {
        json e = to_file_json_without_key(p);
        // A key that is set wins over kept ciphertext. With neither, the member is written as an
        // empty string, which decoding treats as no key.
        if (p.api_key.empty()) {
            e["api_key_encoded"] = p.undecrypted_key.value_or("");
        } else {
            auto sealed = d_.cipher.encrypt_sensitive_data(p.api_key.reveal());
            if (!sealed) return std::unexpected("序列化配置失败: " + sealed.error());
            e["api_key_encoded"] = std::move(*sealed);
        }
        providers.push_back(std::move(e));
    }
    tree["providers"] = std::move(providers);
    std::string bytes;
    // dump throws when a string is not valid UTF-8; this turns it into an ordinary error.
    try {
        bytes = tree.dump(2);
    } catch (const json::exception & e) {
        return std::unexpected(std::string("序列化配置失败: ") + e.what());
    }

    // The user's catalogue is never silently replaced: an unusable file is kept aside first.
    auto replaced = fsutil::replace_keeping_unusable(
        *path, bytes, [this](std::string_view old) { return decode(old, false).has_value(); }, write_private_file);
    // The old file may have been set aside even though the write after it failed, so the backup
    // path is looked for in both outcomes and logged before any error is returned.
    const auto & backup = replaced ? replaced->backup : replaced.error().backup;
    if (backup) log.warn("[AI Providers] 原配置文件无法解析，已备份到: {}", backup->string());
    if (!replaced && replaced.error().at_backup)
        return std::unexpected("写入配置文件失败: 无法备份无法解析的原文件: " + replaced.error().reason);
    if (!replaced) return std::unexpected("写入配置文件失败: " + replaced.error().reason);
    log.info("[AI Providers] 配置已保存到 {}", json(path->string()).dump());
    return {};
}

std::expected<void, std::string> ProviderCatalog::init_ai_providers_if_needed() {
    auto path = d_.resolve(kCatalogFileName);
    if (!path) return std::unexpected("解析配置路径失败: " + path.error());
    // Taken before the existence test, so that two callers cannot both find no file and both
    // create one.
    std::lock_guard lock(mu_);
    if (path_exists(*path)) {
        log.debug("[AI Providers] 配置文件已存在，跳过初始化");
        return {};
    }
    log.info("[AI Providers] 首次启动，创建默认配置");
    auto catalogue = default_ai_providers();

    // Keys kept by an older ai_settings.json; any problem with that file just skips this step.
    [&] {
        // The returns in this lambda leave only the key migration; the default catalogue is saved
        // in any case.
        auto legacy_path = d_.resolve("ai_settings.json");
        if (!legacy_path || !path_exists(*legacy_path)) return;
        auto text = fsutil::read_utf8_file(*legacy_path, fsutil::kStateFileMaxBytes);
        if (!text) return;
        auto doc = text::parse_json_limited<json>(*text);
        if (!doc || !doc->is_object()) return;
        auto legacy = doc->find("providers");
        if (legacy == doc->end() || !legacy->is_object()) return;
        // The older file holds an object keyed by provider name, the new one a list, so the name
        // is matched against the ids of the default providers. Entries with no match are passed
        // over.
        for (const auto & [name, value] : legacy->items()) {
            if (!value.is_object()) continue;
            auto enc = value.find("api_key_encoded");
            if (enc == value.end() || !enc->is_string() || enc->get<std::string>().empty()) continue;
            auto target = std::find_if(catalogue.providers.begin(), catalogue.providers.end(),
                                       [&name](const Provider & p) { return p.id == name; });
            if (target == catalogue.providers.end()) continue;
            // When decryption fails the default provider simply stays without a key. The older
            // file is only read, so its ciphertext remains there.
            if (auto plain = d_.cipher.decrypt_with_migration(enc->get<std::string>())) {
                target->api_key = std::move(plain->text);
                log.info("[AI Providers] 已从旧配置迁移并解密 {} 的 API Key", logging::peer_text(target->display_name));
            } else {
                log.warn("[AI Providers] {} 的 API Key 解密失败: {}", logging::peer_text(target->display_name), logging::peer_text(plain.error()));
            }
        }
    }();

    // `mu_` is already held, so the public save, which locks it too, must not be called here.
    if (auto r = save_locked(catalogue); !r) return r;
    log.info("[AI Providers] 默认配置已创建");
    return {};
}

// Runs one edit as load, change and save under a single lock, so that two edits cannot overwrite
// each other's result. When `fn` returns an error the loaded copy is dropped and nothing is
// written; when saving fails the caller gets that error instead of the value. `fn` runs with `mu_`
// held and must not call a method that locks it.
template <class T, class Change> std::expected<T, std::string> ProviderCatalog::change(Change && fn) {
    std::lock_guard lock(mu_);
    AiProviders catalogue = load_ai_providers();
    std::expected<T, std::string> out = fn(catalogue);
    if (!out) return out;
    if (auto r = save_locked(catalogue); !r) return std::unexpected(r.error());
    return out;
}

namespace {

// The iterator points into `c` and holds only until its provider list changes; end() means there
// is no such id.
auto find_provider(AiProviders & c, const std::string & id) {
    return std::find_if(c.providers.begin(), c.providers.end(), [&id](const Provider & p) { return p.id == id; });
}

}  // namespace

// An empty id and a zero creation time mean "not given" and are filled in before the duplicate
// check. The returned record carries the final values, so the caller learns the new id.
std::expected<Provider, std::string> ProviderCatalog::add_provider(Provider provider) {
    return change<Provider>([&](AiProviders & c) -> std::expected<Provider, std::string> {
        if (provider.id.empty()) provider.id = crypto_utils::random_uuid_v4();
        if (provider.created_at == 0) provider.created_at = d_.now_seconds();
        if (find_provider(c, provider.id) != c.providers.end())
            return std::unexpected(fmt::format("Provider {} 已存在", provider.id));
        // Ciphertext comes only from loading the file; a new provider cannot bring its own.
        provider.undecrypted_key.reset();
        if (provider.api_key.is_mask()) provider.api_key = {};  // a mask with no key behind it
        // Copied rather than moved, because the same record is returned next.
        c.providers.push_back(provider);
        return provider;
    });
}

// Replaces the whole record, not single fields: a provider sent with an empty model list loses its
// stored models, and the creation time is taken from the caller as well.
std::expected<Provider, std::string> ProviderCatalog::update_provider(Provider provider) {
    return change<Provider>([&](AiProviders & c) -> std::expected<Provider, std::string> {
        auto it = find_provider(c, provider.id);
        if (it == c.providers.end()) return std::unexpected(fmt::format("Provider {} 不存在", provider.id));
        // The page sends back the key it was shown: the mask for a stored key, which stays, and an
        // empty one for a key that could not be decrypted here, which must not erase it.
        if (provider.api_key.is_mask()) {
            provider.api_key = it->api_key;
            provider.undecrypted_key = it->undecrypted_key;
        } else {
            // A new key drops the old ciphertext. An empty key keeps the ciphertext if there is
            // some; if the stored key was readable, the empty one clears it.
            provider.undecrypted_key = provider.api_key.empty() ? it->undecrypted_key : std::nullopt;
        }
        *it = provider;
        return provider;
    });
}

// The shared edit step needs a value type to return, so a monostate stands for "nothing" and is
// dropped at the end.
std::expected<void, std::string> ProviderCatalog::delete_provider(const std::string & provider_id) {
    auto r = change<std::monostate>([&](AiProviders & c) -> std::expected<std::monostate, std::string> {
        auto it = find_provider(c, provider_id);
        if (it == c.providers.end()) return std::unexpected(fmt::format("Provider {} 不存在", provider_id));
        c.providers.erase(it);
        return std::monostate{};
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

// Model ids are unique within one provider only; two providers may each have a model with the same
// id. `api_model_name` is not checked for duplicates.
std::expected<Model, std::string> ProviderCatalog::add_model(const std::string & provider_id, Model model) {
    return change<Model>([&](AiProviders & c) -> std::expected<Model, std::string> {
        auto it = find_provider(c, provider_id);
        if (it == c.providers.end()) return std::unexpected(fmt::format("Provider {} 不存在", provider_id));
        if (model.id.empty()) model.id = crypto_utils::random_uuid_v4();
        for (const auto & m : it->models)
            if (m.id == model.id) return std::unexpected(fmt::format("模型 {} 已存在", model.id));
        it->models.push_back(model);
        return model;
    });
}

// Both lookups come before the erase, so an unknown provider or model returns its own error and
// the file is not rewritten.
std::expected<void, std::string> ProviderCatalog::delete_model(const std::string & provider_id, const std::string & model_id) {
    auto r = change<std::monostate>([&](AiProviders & c) -> std::expected<std::monostate, std::string> {
        auto it = find_provider(c, provider_id);
        if (it == c.providers.end()) return std::unexpected(fmt::format("Provider {} 不存在", provider_id));
        auto m = std::find_if(it->models.begin(), it->models.end(), [&model_id](const Model & x) { return x.id == model_id; });
        if (m == it->models.end()) return std::unexpected(fmt::format("模型 {} 不存在", model_id));
        it->models.erase(m);
        return std::monostate{};
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quorvel::ai_providers
