/*
 * Decodes minisign public keys and signature files and checks signatures through OpenSSL. Text is
 * trimmed, unwrapped from Base64 where needed, split into lines and copied into fixed-size fields;
 * verification then works on those fields alone. Decoded key and signature records both begin with
 * two algorithm letters and an eight-byte key id, and each copy out of them relies on the length
 * check just before it. Failures come back as error texts.
 */
#include "updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "text/utf8.h"

namespace quorvel::updater {

namespace {

// Gives the six-bit value, so 'a' is 26 and '9' is 61. '=' gives -1 as well, which is why the
// decoder handles padding first.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The results are views into `text`, so the string behind it must outlive them. "a\r\nb\n" gives a
// and b; a final newline adds no empty line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto l = text.substr(0, nl);
        if (l.ends_with('\r')) l.remove_suffix(1);
        out.push_back(l);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Files come as their text or Base64 of it; the text starts with a comment line.
std::expected<std::string, std::string> file_text(std::string_view text) {
    // The decoder accepts no whitespace, so a newline at the end of a configured value would fail
    // without this trim.
    text = text::trim(text);
    if (text.starts_with("untrusted comment:")) return std::string(text);
    auto decoded = base64_decode(text);
    if (!decoded) return decoded;
    return *decoded;
}

// `sig` must point to 64 bytes. Ed25519 takes the whole message in one call and names no separate
// digest, hence the null arguments to the init call.
bool ed25519_verify(const std::array<std::uint8_t, 32> & pk, std::span<const std::uint8_t> msg, const std::uint8_t * sig) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL returns 1 only for a match; a mismatch and an internal error both count as a bad
    // signature.
    return EVP_DigestVerify(ctx.get(), sig, 64, msg.data(), msg.size()) == 1;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // Whole groups of four keep text[i + k] in range below. Empty text passes and decodes to an
    // empty string.
    if (text.size() % 4 != 0) return std::unexpected(std::string("Base64 长度无效"));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is padding only in the last two places of the last group; anywhere else it falls
            // through and is rejected.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once padding has begun, nothing but '=' may follow: "QQ=A" stops here.
            if (pad) return std::unexpected(std::string("Base64 填充无效"));
            v[k] = b64_value(c);
            if (v[k] < 0) return std::unexpected(std::string("Base64 含有无效字符"));
        }
        // "QUI=" has the values 16, 20, 8 and 0, so n is 0x414200. With one pad the last byte is
        // dropped, leaving "AB".
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

std::expected<MinisignKey, std::string> parse_public_key(std::string_view text) {
    text = text::trim(text);
    std::string key_line;
    // A key record of 42 bytes is exactly 56 Base64 characters, and the leading letters "Ed"
    // always encode to "RW".
    if (text.size() == 56 && text.starts_with("RW")) {
        key_line = std::string(text);
    } else {
        auto file = file_text(text);
        if (!file) return std::unexpected("公钥格式无效: " + file.error());
        auto ls = lines(*file);
        if (ls.size() < 2 || !ls[0].starts_with("untrusted comment:")) return std::unexpected(std::string("公钥格式无效"));
        key_line = std::string(text::trim(ls[1]));
    }
    auto raw = base64_decode(key_line);
    // 42 is 2 algorithm letters, 8 id bytes and 32 key bytes, the offsets copied below.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected(std::string("公钥格式无效"));
    MinisignKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
    return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
    auto file = file_text(text);
    if (!file) return std::unexpected("签名格式无效: " + file.error());
    auto ls = lines(*file);
    // The four lines are a comment, the signature, the trusted comment and the global signature;
    // further lines are ignored.
    if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
        return std::unexpected(std::string("签名格式无效"));
    auto raw = base64_decode(text::trim(ls[1]));
    // 74 is 2 algorithm letters, 8 id bytes and 64 signature bytes.
    if (!raw || raw->size() != 74) return std::unexpected(std::string("签名格式无效"));
    MinisignSignature sig;
    const auto alg = raw->substr(0, 2);
    // The two names differ only in the case of the second letter, and that decides whether the
    // digest or the file itself is the signed message.
    if (alg == "ED") sig.prehashed = true;
    else if (alg != "Ed") return std::unexpected(fmt::format("不支持的签名算法: {}", alg));
    std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
    // Drops the 17 characters of "trusted comment: ". The rest is not trimmed, because the global
    // signature covers its exact bytes.
    sig.trusted_comment = std::string(ls[2].substr(17));
    auto global = base64_decode(text::trim(ls[3]));
    if (!global || global->size() != 64) return std::unexpected(std::string("签名格式无效"));
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

std::expected<void, std::string> verify(std::span<const std::uint8_t> data, const MinisignSignature & sig,
                                        const MinisignKey & key) {
    // Matching ids only show which key was meant; the proof is the signature check below.
    if (sig.key_id != key.key_id) return std::unexpected(std::string("签名与公钥不匹配"));
    std::vector<std::uint8_t> digest;
    std::span<const std::uint8_t> message = data;
    if (sig.prehashed) {
        digest.resize(64);
        unsigned int n = 0;
        if (EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != 64)
            return std::unexpected(std::string("计算摘要失败"));
        // `message` now views `digest`, which is declared outside this block so that it lives
        // until the check.
        message = digest;
    }
    if (!ed25519_verify(key.public_key, message, sig.signature.data())) return std::unexpected(std::string("签名无效"));
    // The trusted comment is signed too: it cannot be swapped for another file's.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    // The signed message is the 64 signature bytes followed by the comment without its prefix, so
    // a 20-byte comment makes 84 bytes.
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (!ed25519_verify(key.public_key, global, sig.global_signature.data()))
        return std::unexpected(std::string("可信注释的签名无效"));
    return {};
}

std::expected<void, std::string> verify(std::string_view data, std::string_view signature_text, std::string_view key_text) {
    auto key = parse_public_key(key_text);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature(signature_text);
    if (!sig) return std::unexpected(sig.error());
    return verify(std::span(reinterpret_cast<const std::uint8_t *>(data.data()), data.size()), *sig, *key);
}

}  // namespace quorvel::updater
