/*
 * Encrypts and decrypts stored secrets with AES-256-GCM, as Base64 text that carries its own nonce
 * and tag. The free functions do the cryptography under a key they are given; SensitiveDataCipher
 * finds that key, loading the per-install one once and sharing it under a mutex. Decryption with
 * migration tries that key first and the machine-derived one second, and tells the caller which of
 * them worked.
 */
#include "crypto_utils/sensitive_data.h"

#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "crypto_utils/base64.h"
#include "fsutil/file_io.h"
#include "logging/log.h"
#include "text/utf8.h"

namespace quorvel::crypto_utils {

namespace {

const logging::Logger log{"quorvel_lib::crypto_utils"};

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Ties the older key to this use, so a machine id hashed elsewhere never equals it.
constexpr std::string_view kLegacyKeyLabel = "quorvel/api-key/machine/v0:";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Reports the earliest error in OpenSSL's queue and empties the rest, so that a later failure is
// not explained by a stale entry. The fallback serves when the queue is empty.
std::string openssl_error(std::string_view fallback) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace

std::expected<std::string, std::string> encrypt_with_key(const Key & key, std::string_view plain) {
    unsigned char nonce[kNonceBytes];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::unexpected("加密失败: " + openssl_error("no random bytes"));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::unexpected("加密失败: " + openssl_error("out of memory"));
    std::string out(reinterpret_cast<const char *>(nonce), kNonceBytes);
    // Room for nonce, ciphertext and tag in one buffer: 5 bytes of text need 12 + 5 + 16 = 33
    // bytes, or 44 Base64 characters. The resize may move the buffer, so `ct` is taken after it.
    out.resize(kNonceBytes + plain.size() + kTagBytes);
    auto * ct = reinterpret_cast<unsigned char *>(out.data()) + kNonceBytes;
    int len = 0, fin = 0;
    // The order matters: the cipher is chosen, then the nonce length, and only then are key and
    // nonce set; the tag exists only after the final step. GCM ciphertext is as long as its
    // plaintext, so the tag goes right behind it at plain.size().
    const bool ok =
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char *>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, ct + plain.size()) == 1;
    if (!ok) return std::unexpected("加密失败: " + openssl_error("aead error"));
    return base64_encode(out);
}

std::expected<std::string, std::string> decrypt_with_key(const Key & key, std::string_view stored) {
    auto raw = base64_decode(stored);
    if (!raw) return std::unexpected("Base64解码失败: " + raw.error());
    // Under 12 bytes there is not even a nonce, which is a format error; 12 to 27 bytes are
    // reported further down as a failed decryption.
    if (raw->size() < kNonceBytes) return std::unexpected(std::string("加密数据格式错误：数据过短"));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1)
        return std::unexpected("创建解密器失败: " + openssl_error("out of memory"));
    const auto * bytes = reinterpret_cast<const unsigned char *>(raw->data());
    // Shorter than a tag: nothing can authenticate it.
    if (raw->size() < kNonceBytes + kTagBytes) return std::unexpected(std::string("解密失败（可能密钥不匹配）: aead::Error"));
    // Zero for a value of exactly 28 bytes, which is what an empty text encrypts to.
    const std::size_t ct_len = raw->size() - kNonceBytes - kTagBytes;
    std::string plain(ct_len, '\0');
    int len = 0, fin = 0;
    // The update step writes plaintext before anything is verified. Only the final step compares
    // the tag, which must be set before it, so `plain` may not be used unless the whole chain
    // succeeded.
    const bool ok =
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &len, bytes + kNonceBytes,
                          static_cast<int>(ct_len)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                            const_cast<unsigned char *>(bytes + kNonceBytes + ct_len)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + len, &fin) == 1;
    // Entries left by a failed attempt would otherwise turn up in the next openssl_error.
    ERR_clear_error();
    // A wrong key and altered data fail the same tag check and cannot be told apart here.
    if (!ok) return std::unexpected(std::string("解密失败（可能密钥不匹配）: aead::Error"));
    if (!text::is_valid_utf8(plain)) return std::unexpected(std::string("解密数据不是有效的UTF-8: invalid utf-8 sequence"));
    return plain;
}

Key legacy_key_from_machine_id(std::string_view machine_id) {
    // Trimming keeps the line end of the id file out of the hash; with it the key would differ.
    const std::string input = std::string(kLegacyKeyLabel) + std::string(text::trim(machine_id));
    Key key{};
    // SHA-256 writes 32 bytes, exactly the size of Key.
    SHA256(reinterpret_cast<const unsigned char *>(input.data()), input.size(), key.data());
    return key;
}

std::expected<Key, std::string> SensitiveDataCipher::derive_encryption_key() const {
    // Held through the file access, so concurrent callers load or create the key once. Only
    // success is kept in key_; after an error the next call tries again.
    std::lock_guard lock(mu_);
    if (key_) return *key_;
    if (!options_.key_file) return std::unexpected(std::string("获取加密密钥失败: 未配置密钥文件"));
    auto path = options_.key_file();
    if (!path) return std::unexpected("获取加密密钥失败: " + path.error());
    auto key = load_or_create_key_file(*path);
    if (!key) return std::unexpected("获取加密密钥失败: " + key.error());
    key_ = *key;
    return *key;
}

std::expected<Key, std::string> SensitiveDataCipher::legacy_machine_key() const {
    auto id = fsutil::read_utf8_file(options_.machine_id_file, fsutil::kStateFileMaxBytes);
    if (!id) return std::unexpected("获取机器ID失败: " + id.error().description);
    // An empty id would give the same key on every machine that lacks one.
    if (text::trim(*id).empty()) return std::unexpected(std::string("获取机器ID失败: 机器ID为空"));
    return legacy_key_from_machine_id(*id);
}

std::expected<std::string, std::string> SensitiveDataCipher::encrypt_sensitive_data(std::string_view plain) const {
    auto key = derive_encryption_key();
    if (!key) return std::unexpected(key.error());
    return encrypt_with_key(*key, plain);
}

std::expected<std::string, std::string> SensitiveDataCipher::decrypt_sensitive_data(std::string_view stored) const {
    auto key = derive_encryption_key();
    if (!key) return std::unexpected(key.error());
    return decrypt_with_key(*key, stored);
}

std::expected<DecryptedSecret, std::string> SensitiveDataCipher::decrypt_with_migration(std::string_view stored) const {
    if (stored.empty()) return DecryptedSecret{};
    // Malformed text fails here, before a key file is read or created for it.
    if (auto raw = base64_decode(stored); !raw) return std::unexpected("Base64解码失败: " + raw.error());
    // Any failure leads on to the older key, including a per-install key that could not be loaded.
    auto current = decrypt_sensitive_data(stored);
    if (current) return DecryptedSecret{Secret(std::move(*current)), false};
    auto legacy = legacy_machine_key();
    if (!legacy) return std::unexpected(legacy.error());
    auto older = decrypt_with_key(*legacy, stored);
    // When both keys fail, the error from the current key is the one returned.
    if (!older) return std::unexpected(current.error());
    log.info("[加密迁移] 使用旧密钥解密成功，需要迁移到新格式");
    // Nothing is written back here; the flag leaves that to the caller.
    return DecryptedSecret{Secret(std::move(*older)), true};
}

}  // namespace quorvel::crypto_utils
