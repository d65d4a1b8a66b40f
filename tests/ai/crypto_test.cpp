// Stored-key encryption: Base64, the per-install key file, AES-256-GCM round trips, the older
// machine-bound key and the error texts of damaged values.
#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <thread>

#include "ai_support.h"
#include "crypto_utils/base64.h"
#include "crypto_utils/random.h"
#include "crypto_utils/secret.h"
#include "crypto_utils/sensitive_data.h"
#include "logging/log.h"

namespace ai_test {
namespace {

using namespace quorvel::crypto_utils;

SensitiveDataCipher cipher_in(const fs::path & dir, fs::path machine_id = {}) {
    SensitiveDataOptions o;
    o.key_file = [dir]() -> std::expected<fs::path, std::string> { return dir / "secret.key"; };
    o.machine_id_file = machine_id.empty() ? dir / "machine-id" : machine_id;
    return SensitiveDataCipher(std::move(o));
}

TEST(Base64, StrictDecodingTable) {
    struct Case {
        const char * text;
        bool ok;
        const char * bytes;
    };
    const Case cases[] = {
        {"", true, ""},
        {"aGk=", true, "hi"},
        {"aGk", false, nullptr},      // padding required
        {"aGl=", false, nullptr},     // leftover bits not zero
        {"aG==", false, nullptr},     // leftover bits not zero
        {"a===", false, nullptr},
        {"aGk=aGk=", false, nullptr}, // padding only at the end
        {"aG k", false, nullptr},
        {"c2stdGVzdA==", true, "sk-test"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        auto r = base64_decode(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
        if (c.ok) {
            EXPECT_EQ(*r, c.bytes);
            EXPECT_EQ(base64_encode(*r), c.text);
        }
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

TEST(SensitiveData, KeyFileIsPrivateStableAndSharedByRacingCreators) {
    const auto dir = test_dir();
    std::vector<Key> keys(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] { keys[i] = cipher_in(dir).derive_encryption_key().value(); });
    for (auto & t : threads) t.join();
    for (const auto & k : keys) EXPECT_EQ(k, keys[0]);

    struct stat st {};
    ASSERT_EQ(::stat((dir / "secret.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto & e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u) << "no temporary file left behind";

    // A later process reads the same key and decrypts what the first wrote.
    const auto sealed = cipher_in(dir).encrypt_sensitive_data("sk-秘密").value();
    EXPECT_EQ(cipher_in(dir).decrypt_sensitive_data(sealed).value(), "sk-秘密");
}

TEST(SensitiveData, DamagedKeyFileIsRefusedAndLeftAlone) {
    const auto dir = test_dir();
    spit(dir / "secret.key", "short");
    fs::permissions(dir / "secret.key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    auto c = cipher_in(dir);
    auto r = c.encrypt_sensitive_data("x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("获取加密密钥失败: ")) << r.error();
    EXPECT_EQ(slurp(dir / "secret.key"), "short");
}

// A key file that others can read, a link to one, or one another user made is not used: whatever
// it encrypts is readable by them, or chosen by them. The file is left alone (replacing it would
// lose the keys encrypted under it); the stored keys stay encrypted and unusable until the user
// mends it, as with a damaged file.
TEST(SensitiveData, AKeyFileOthersCanReachIsRefused) {
    struct Case {
        const char * name;
        unsigned mode;
        bool link = false;
        bool foreign = false;
        std::string error;
    };
    const Case cases[] = {
        {"readable by everyone", 0644, false, false, "file is accessible to other users"},
        {"writable by everyone", 0666, false, false, "file is accessible to other users"},
        {"a link to a key", 0600, true, false, "not a regular file"},
        {"made by another user", 0600, false, true, "file is owned by another user"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && ::geteuid() != 0) continue;  // making another user's file needs root
        const auto dir = test_dir();
        const std::string key(32, 'k');
        const auto file = dir / "secret.key";
        const auto target = c.link ? dir / "elsewhere.key" : file;
        spit(target, key);
        fs::permissions(target, static_cast<fs::perms>(c.mode), fs::perm_options::replace);
        if (c.link) fs::create_symlink(target, file);
        if (c.foreign) ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        auto r = cipher_in(dir).encrypt_sensitive_data("x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "获取加密密钥失败: " + c.error);
        EXPECT_EQ(slurp(target), key) << "left alone";
    }
}

TEST(SensitiveData, RoundTripUsesAFreshNonceEachTime) {
    const auto dir = test_dir();
    auto c = cipher_in(dir);
    const auto a = c.encrypt_sensitive_data("sk-abc").value();
    const auto b = c.encrypt_sensitive_data("sk-abc").value();
    EXPECT_NE(a, b);
    EXPECT_EQ(base64_decode(a)->size(), 12u + 6u + 16u);
    EXPECT_EQ(c.decrypt_sensitive_data(a).value(), "sk-abc");
    EXPECT_EQ(c.decrypt_sensitive_data(c.encrypt_sensitive_data("").value()).value(), "");
}

TEST(SensitiveData, DamagedValuesGiveTheirErrorTexts) {
    const auto dir = test_dir();
    auto c = cipher_in(dir);
    const Key key = c.derive_encryption_key().value();
    Key other = key;
    other[0] ^= 1;
    auto flipped = base64_decode(c.encrypt_sensitive_data("sk-abc").value()).value();
    flipped.back() ^= 1;
    struct Case {
        std::string stored;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"not base64!", "Base64解码失败: "},
        {base64_encode("only-eleven"), "加密数据格式错误：数据过短"},
        {base64_encode("twelve bytes"), "解密失败（可能密钥不匹配）: "},
        {base64_encode(flipped), "解密失败（可能密钥不匹配）: "},
        {encrypt_with_key(other, "sk").value(), "解密失败（可能密钥不匹配）: "},
        {encrypt_with_key(key, "\xff\xfe").value(), "解密数据不是有效的UTF-8: "},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.stored);
        auto r = c.decrypt_sensitive_data(k.stored);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(k.error_prefix)) << r.error();
        EXPECT_EQ(r.error().find("sk"), std::string::npos);
    }
}

TEST(SensitiveData, MigrationAcceptsTheOlderMachineBoundKey) {
    const auto dir = test_dir();
    spit(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
    Logs logs(dir);
    auto c = cipher_in(dir);
    const auto older = encrypt_with_key(legacy_key_from_machine_id("0123456789abcdef0123456789abcdef"), "sk-old").value();

    auto old = c.decrypt_with_migration(older).value();
    EXPECT_EQ(old.text.reveal(), "sk-old");
    EXPECT_TRUE(old.used_older_key);
    EXPECT_TRUE(logs.has("INFO [加密迁移] 使用旧密钥解密成功，需要迁移到新格式"));

    auto current = c.decrypt_with_migration(c.encrypt_sensitive_data("sk-new").value()).value();
    EXPECT_EQ(current.text.reveal(), "sk-new");
    EXPECT_FALSE(current.used_older_key);
    EXPECT_EQ(c.decrypt_with_migration("").value().text.reveal(), "");

    // Another machine's value decrypts under neither key.
    const auto foreign = encrypt_with_key(legacy_key_from_machine_id("ffff"), "sk").value();
    EXPECT_TRUE(c.decrypt_with_migration(foreign).error().starts_with("解密失败（可能密钥不匹配）: "));
    auto no_id = cipher_in(dir, dir / "absent-machine-id").decrypt_with_migration(foreign);
    EXPECT_TRUE(no_id.error().starts_with("获取机器ID失败: ")) << no_id.error();
}

// Every way a value gets printed shows the mask: a key handed to a log call, an error text or a
// test's failure message by mistake stays out of it. Only reveal() gives the key.
TEST(Secret, EveryFormattingShowsTheMask) {
    const auto dir = test_dir();
    Logs logs(dir);
    const Secret key("sk-live-0123456789");
    const std::string mask(kSecretMask);
    struct Case {
        const char * how;
        std::function<std::string(const Secret &)> print;
        std::string expect;  // for `key`
    };
    const Case cases[] = {
        {"fmt", [](const Secret & s) { return fmt::format("{}", s); }, mask},
        {"fmt with a width", [](const Secret & s) { return fmt::format("[{:>10}]", s); }, "[  " + mask + "]"},
        {"fmt, among other arguments", [](const Secret & s) { return fmt::format("{} {} {}", 1, s, "x"); }, "1 " + mask + " x"},
        {"a stream", [](const Secret & s) { return (std::ostringstream() << s).str(); }, mask},
        {"a test's failure message", [](const Secret & s) { return ::testing::PrintToString(s); }, mask},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.how);
        EXPECT_EQ(c.print(key), c.expect);
        EXPECT_EQ(c.print(Secret()).find("•"), std::string::npos);  // nothing set shows nothing
    }
    const quorvel::logging::Logger log{"quorvel_lib::test"};
    log.info("[测试] key={}", key);
    EXPECT_TRUE(logs.has("INFO [测试] key=" + mask)) << logs.all();
    EXPECT_EQ(logs.all().find("sk-live"), std::string::npos);
    EXPECT_EQ(key.reveal(), "sk-live-0123456789");

    // Equal by value; the mask sent back by the page is told from a key.
    EXPECT_EQ(key, Secret("sk-live-0123456789"));
    EXPECT_NE(key, Secret("sk-live-0123456780"));
    EXPECT_TRUE(Secret(mask).is_mask());
    EXPECT_FALSE(key.is_mask());
    EXPECT_FALSE(Secret().is_mask());
}

TEST(RandomUuid, VersionFourLowerCaseAndDistinct) {
    const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = random_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, v4)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace ai_test
