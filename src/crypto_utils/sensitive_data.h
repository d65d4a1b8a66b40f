#pragma once
// Encryption of stored secrets (API keys). A stored value is the Base64 text of a 12-byte random
// nonce followed by the AES-256-GCM ciphertext and its 16-byte tag. The key is the per-install
// random key of key_file.h; values written by older builds were encrypted under a key derived from
// the machine id, which decryption still accepts so that they can be written again under the new
// key. Error texts never contain the secret.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto_utils/key_file.h"
#include "crypto_utils/secret.h"

namespace quorvel::crypto_utils {

// Pure forms under a given key.
std::expected<std::string, std::string> encrypt_with_key(const Key & key, std::string_view plain);
// Errors: "Base64解码失败: …", "加密数据格式错误：数据过短", "创建解密器失败: …",
// "解密失败（可能密钥不匹配）: …", "解密数据不是有效的UTF-8: …".
std::expected<std::string, std::string> decrypt_with_key(const Key & key, std::string_view stored);
// The older machine-bound key: SHA-256 over a fixed label and the trimmed machine id.
Key legacy_key_from_machine_id(std::string_view machine_id);

struct DecryptedSecret {
    Secret text;
    bool used_older_key = false;  // the value should be written again under the current key
};

struct SensitiveDataOptions {
    // Where the per-install key lives (the application data directory's "secret.key"), resolved at
    // first use; the resolver's error text when it cannot be named.
    std::function<std::expected<std::filesystem::path, std::string>()> key_file;
    std::filesystem::path machine_id_file = "/etc/machine-id";
};

inline constexpr std::string_view kKeyFileName = "secret.key";

class SensitiveDataCipher {
public:
    explicit SensitiveDataCipher(SensitiveDataOptions options) : options_(std::move(options)) {}

    // The per-install key, created on first use and kept in memory afterwards.
    // Error: "获取加密密钥失败: …".
    std::expected<Key, std::string> derive_encryption_key() const;

    // A fresh nonce per call. Errors: the key's, "加密失败: …".
    std::expected<std::string, std::string> encrypt_sensitive_data(std::string_view plain) const;
    // Under the current key; the errors of decrypt_with_key and of derive_encryption_key.
    std::expected<std::string, std::string> decrypt_sensitive_data(std::string_view stored) const;
    // The current key first, then the older machine-bound one (logged at info when it worked). An
    // empty input gives an empty text. Errors also "获取机器ID失败: …".
    std::expected<DecryptedSecret, std::string> decrypt_with_migration(std::string_view stored) const;

    std::expected<Key, std::string> legacy_machine_key() const;

private:
    SensitiveDataOptions options_;
    mutable std::mutex mu_;
    mutable std::optional<Key> key_;
};

}  // namespace quorvel::crypto_utils
