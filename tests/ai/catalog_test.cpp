// The provider catalogue file: the default file, first-start migration of legacy keys, the reading
// rules, keys that do not decrypt, broken files kept aside, concurrent changes, and the catalogue
// commands.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "ai_providers/catalog_store.h"
#include "ai_providers/default_catalog.h"
#include "ai_providers/provider_commands.h"
#include "ai_support.h"
#include "crypto_utils/base64.h"

namespace ai_test {
namespace {

using namespace quorvel::ai_providers;
using quorvel::crypto_utils::SensitiveDataCipher;
using quorvel::crypto_utils::SensitiveDataOptions;
using quorvel::crypto_utils::Key;
using nlohmann::json;

// Everything one test needs, rooted in a single folder. Member order matters: dir is read by the
// initialisers below it, and logs is built before the cipher and the catalogue and so destroyed
// after them, which keeps logging up for their whole life.
struct Rig {
    explicit Rig(fs::path d) : dir(std::move(d)), logs(dir) {}
    fs::path dir;
    Logs logs;
    // The key path is worked out only when the callback runs, from a copy of dir. The machine id
    // path is fixed here, although that file is written by a later member.
    SensitiveDataCipher cipher{SensitiveDataOptions{
        .key_file = [d = dir] { return resolver_in(d / "data")("secret.key"); },
        .machine_id_file = dir / "machine-id"}};
    // The fixed clock makes created_at predictable: an entry stamped by the catalogue carries
    // 1700000000.
    ProviderCatalog catalogue{CatalogDeps{.resolve = resolver_in(dir / "data"), .cipher = cipher, .now_seconds = [] {
                                              return std::int64_t{1700000000};
                                          }}};
    fs::path file() const { return dir / "data" / "ai_providers.json"; }
    // The value is always true; the initialiser is there for its side effect. It runs during
    // construction, so the machine id file exists before a test body first uses the cipher.
    bool with_machine_id = [this] {
        spit(dir / "machine-id", "4c4c4544004d3510804fb7c04f4e3132\n");
        return true;
    }();
    // Reads past the catalogue, so tests see the stored ciphertext and not the decrypted key. A
    // missing or malformed file throws and fails the test.
    json on_disk() const { return json::parse(slurp(file())); }
};

// Fields not named here, such as models and is_enabled, keep the defaults of Provider.
Provider provider(std::string id, std::string name, std::string url, std::string key = {}, std::int64_t created_at = 0) {
    Provider p;
    p.id = std::move(id);
    p.display_name = std::move(name);
    p.base_url = std::move(url);
    p.api_key = quorvel::crypto_utils::Secret(std::move(key));
    p.created_at = created_at;
    return p;
}

Model model(const std::string & id) {
    Model m;
    m.id = m.display_name = m.api_model_name = id;
    return m;
}

// The result points into c, so c must outlive it. An unknown id throws, which fails the test with
// the id in the message.
const Provider & by_id(const AiProviders & c, const std::string & id) {
    for (const auto & p : c.providers)
        if (p.id == id) return p;
    throw std::runtime_error("no provider " + id);
}

// The fresh model ids replaced by their order of appearance, so the file can be compared whole.
std::string mask_fresh_ids(const std::string & text, std::vector<std::string> * fresh) {
    // Ids that are the same in every default file. They stay readable in the masked text, so a
    // change to one of them shows up as a difference from the fixture.
    static const std::set<std::string> fixed = {
        "05b99658-1555-4f5f-a3e5-31a419b184ac", "6ebd2c31-a6bf-424c-9010-d5d0ef7155a6",
        "d1b81157-142d-4d55-987b-699b54322e22", "d6da57a7-99b5-4a23-bf35-67cec5e6e123",
        "d33d51f3-1fea-45e8-bba8-24ce8c74b457", "683ba4ba-80f3-4d37-bb62-5993c74cf582",
        "0cd41859-9cd8-41d3-949c-eed744e41b13", "d63eac28-8d05-4a8c-9592-ff4de7d0286d",
        "05b8e54d-6718-4e9f-bb00-556cabc350c2", "a370045f-d110-42b7-a5cc-df48c6a183a1",
        "18a00137-81e1-4c0c-8526-0504133f5bda", "b28d15f1-ebde-430a-8a9d-998a5f5d6c88",
        "fb73fdde-7058-4184-8b43-b09408a7596e", "7effa6b0-5288-4b86-9719-c2df5d00eaee",
        "713b42bb-e1a1-446a-8aa5-5d0bd6d06e18", "a8c3b920-78e0-475d-a5d7-ee4c9c1337cc",
        "fb3e7a54-ef34-45ad-80b2-e7db81bc8571", "b0791374-e784-4822-ba77-cf4c7397ca2c"};
    // Matches lowercase version 4 UUIDs only: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    std::string out;
    std::size_t last = 0;
    // Copies the text between matches unchanged and puts either the fixed id or a placeholder
    // where each match stood. The first unknown id becomes <fresh-1>, the next <fresh-2>. A
    // repeated id gets a new number and is pushed again, which lets the caller detect repeats from
    // the list.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), uuid); it != std::sregex_iterator(); ++it) {
        const std::string id = it->str();
        out += text.substr(last, static_cast<std::size_t>(it->position()) - last);
        if (fixed.contains(id)) {
            out += id;
        } else {
            fresh->push_back(id);
            out += "<fresh-" + std::to_string(fresh->size()) + ">";
        }
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    // The tail after the last match, or the whole text when nothing matched.
    return out + text.substr(last);
}

// Compares the whole file with a fixture once the random ids are masked, then checks that those
// ids are read back and survive a second start.
TEST(Catalogue, FirstStartWritesTheGoldenDefaultFileWithStableFreshIds) {
    Rig r(test_dir());
    ASSERT_TRUE(r.catalogue.init_ai_providers_if_needed());
    const auto text = slurp(r.file());
    std::vector<std::string> fresh;
    const auto masked = mask_fresh_ids(text, &fresh);
    EXPECT_EQ(masked, slurp(fs::path(QUORVEL_SOURCE_DIR) / "tests/ai/fixtures/default_ai_providers.json"));
    EXPECT_EQ(fresh.size(), 16u);
    // The list counts occurrences and the set counts distinct values, so both being 16 means no
    // fresh id was used twice.
    EXPECT_EQ(std::set<std::string>(fresh.begin(), fresh.end()).size(), 16u);

    struct stat st {};
    ASSERT_EQ(::stat(r.file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must let the owner alone
    // read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Loads return the stored ids, and a second start leaves the file alone.
    const auto loaded = r.catalogue.load_ai_providers();
    // Fresh ids are collected in file order and qwen is the first provider, so its first model
    // holds the first one.
    EXPECT_EQ(by_id(loaded, "qwen").models[0].id, fresh[0]);
    ASSERT_TRUE(r.catalogue.init_ai_providers_if_needed());
    EXPECT_EQ(slurp(r.file()), text);
    EXPECT_TRUE(r.logs.has("INFO [AI Providers] 首次启动，创建默认配置"));
    EXPECT_TRUE(r.logs.has("INFO [AI Providers] 默认配置已创建"));
}

TEST(Catalogue, FirstStartTakesOverLegacyKeys) {
    Rig r(test_dir());
    // Sealed by the Rig's own cipher, so the migration is able to open it.
    const auto sealed = r.cipher.encrypt_sensitive_data("sk-zhipu").value();
    // One entry for each outcome: zhipu has a usable key and a matching default, kimi has a key
    // but no matching default, and qwen matches but has an empty key.
    spit(r.dir / "data" / "ai_settings.json",
         json{{"global", json::object()},
              {"providers",
               {{"zhipu", {{"api_key_encoded", sealed}}}, {"kimi", {{"api_key_encoded", sealed}}}, {"qwen", {{"api_key_encoded", ""}}}}}}
             .dump());
    const auto legacy_before = slurp(r.dir / "data" / "ai_settings.json");
    ASSERT_TRUE(r.catalogue.init_ai_providers_if_needed());

    const auto c = r.catalogue.load_ai_providers();
    EXPECT_EQ(by_id(c, "zhipu").api_key.reveal(), "sk-zhipu");
    EXPECT_EQ(by_id(c, "qwen").api_key.reveal(), "");
    EXPECT_EQ(c.providers.size(), 15u);  // "kimi" matches no default provider
    EXPECT_TRUE(r.logs.has("INFO [AI Providers] 已从旧配置迁移并解密 智谱AI 的 API Key"));
    // Position 2 is where zhipu stands in the default order; the id check below guards that
    // assumption before the ciphertext is compared.
    const auto stored = r.on_disk()["providers"][2];
    EXPECT_EQ(stored["id"], "zhipu");
    EXPECT_NE(stored["api_key_encoded"], sealed);  // written again under a fresh nonce
    EXPECT_EQ(slurp(r.file()).find("sk-zhipu"), std::string::npos);
    // Migration copies the key and leaves the old file byte for byte as it was.
    EXPECT_EQ(slurp(r.dir / "data" / "ai_settings.json"), legacy_before);
}

// Each row puts one text in the catalogue file and states whether loading accepts it or falls back
// to the defaults. Rows that are accepted also check the values read.
TEST(Catalogue, ReadingRulesTable) {
    Rig r(test_dir());
    const auto b64 = quorvel::crypto_utils::base64_encode("sk-plain");
    const auto sealed = r.cipher.encrypt_sensitive_data("sk-sealed").value();
    // Wraps one provider in an otherwise valid document, so a row fails or passes on that provider
    // alone.
    auto doc = [](json provider) { return json{{"version", 1}, {"providers", json::array({provider})}}.dump(); };
    json base = {{"id", "p"}, {"display_name", "P"}, {"base_url", "http://x"}, {"created_at", 5}};
    struct Case {
        std::string what;
        std::string text;
        bool defaults;  // unusable: the default catalogue comes back
        std::function<void(const AiProviders &)> check;
    };
    // Works on a copy of base. Keys in extra are added or replace those in base, so {"created_at",
    // "5"} turns the number 5 into text while the other fields stay valid.
    auto with = [&base](json extra) {
        json p = base;
        p.update(extra);
        return p;
    };
    // One bad field rejects the whole document and not just its entry: a max_tokens of -1 in a
    // single model brings back all the defaults. Unreadable Base64 is milder, as the provider
    // stays and its key becomes empty. The nesting row is balanced, so it is well-formed JSON, but
    // it holds no catalogue object.
    const Case cases[] = {
        {"empty file", "", true, {}},
        {"array", "[]", true, {}},
        {"no version", json{{"providers", json::array()}}.dump(), true, {}},
        {"provider without created_at", doc({{"id", "p"}, {"display_name", "P"}, {"base_url", "u"}}), true, {}},
        {"model without api_model_name", doc(with({{"models", {{{"id", "m"}, {"display_name", "M"}}}}})), true, {}},
        {"negative max_tokens", doc(with({{"models", {{{"id", "m"}, {"display_name", "M"}, {"api_model_name", "a"}, {"max_tokens", -1}}}}})), true, {}},
        {"text created_at", doc(with({{"created_at", "5"}})), true, {}},
        {"defaults of absent keys", doc(with({{"models", {{{"id", "m"}, {"display_name", "M"}, {"api_model_name", "a"}}}}})), false,
         [](const AiProviders & c) {
             const auto & p = c.providers.at(0);
             EXPECT_TRUE(p.is_enabled);
             EXPECT_EQ(p.api_key.reveal(), "");
             EXPECT_TRUE(p.models.at(0).is_enabled);
             EXPECT_EQ(p.models[0].sort_order, 0u);
             EXPECT_FALSE(p.models[0].max_tokens);
             EXPECT_FALSE(p.models[0].supports_vision);
         }},
        {"no models", doc(base), false, [](const AiProviders & c) { EXPECT_TRUE(c.providers.at(0).models.empty()); }},
        {"version 7", json{{"version", 7}, {"providers", json::array()}}.dump(), false,
         [](const AiProviders & c) { EXPECT_EQ(c.version, 7u); }},
        {"api_key_base64", doc(with({{"api_key_base64", b64}})), false,
         [](const AiProviders & c) { EXPECT_EQ(c.providers.at(0).api_key.reveal(), "sk-plain"); }},
        {"api_key_base64 not Base64", doc(with({{"api_key_base64", "%%%"}})), false,
         [](const AiProviders & c) { EXPECT_EQ(c.providers.at(0).api_key.reveal(), ""); }},
        {"a plain api_key", doc(with({{"api_key", "sk-plain"}})), false,
         [](const AiProviders & c) { EXPECT_EQ(c.providers.at(0).api_key.reveal(), "sk-plain"); }},
        {"a plain api_key gives way to a stored one", doc(with({{"api_key", "sk-plain"}, {"api_key_encoded", sealed}})), false,
         [](const AiProviders & c) { EXPECT_EQ(c.providers.at(0).api_key.reveal(), "sk-sealed"); }},
        {"so does one of another type", doc(with({{"api_key", 5}, {"api_key_encoded", sealed}})), false,
         [](const AiProviders & c) { EXPECT_EQ(c.providers.at(0).api_key.reveal(), "sk-sealed"); }},
        {"duplicate key: the last counts", R"({"version":1,"version":3,"providers":[]})", false,
         [](const AiProviders & c) { EXPECT_EQ(c.version, 3u); }},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), true, {}},
    };
    // The rows share one Rig, so each load has to read the file again and not answer from the row
    // before.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        spit(r.file(), c.text);
        const auto loaded = r.catalogue.load_ai_providers();
        // Fifteen providers with qwen first is how the default catalogue is recognised. The
        // comparison works both ways: accepted rows must not look like the defaults.
        EXPECT_EQ(loaded.providers.size() == 15 && loaded.providers[0].id == "qwen", c.defaults);
        // Rows with {} hold an empty function, which tests as false and is skipped.
        if (c.check) c.check(loaded);
        EXPECT_EQ(slurp(r.file()), c.text) << "loading never writes";
    }
    EXPECT_NE(r.logs.all().find("ERROR [AI Providers] 解析配置失败: "), std::string::npos);
}

// A catalogue file of a gigabyte is refused before it is read (reading it whole stalled every call
// and ended in bad_alloc): the defaults are used and the reason is logged.
TEST(Catalogue, AGigabyteFileIsRefusedAtOnce) {
    Rig r(test_dir());
    fs::create_directories(r.file().parent_path());
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(r.file()).close();
    // 1 << 30 is 1073741824 bytes, 128 times the limit of 8388608 named in the log line below.
    // Nothing is written, so growing the file is quick.
    fs::resize_file(r.file(), 1ull << 30);
    const auto started = std::chrono::steady_clock::now();
    const auto loaded = r.catalogue.load_ai_providers();
    // A generous bound that still tells a size check from reading the whole file.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_FALSE(loaded.providers.empty()) << "the defaults";
    EXPECT_TRUE(r.logs.has("ERROR [AI Providers] 读取配置文件失败: file is larger than 8388608 bytes")) << r.logs.all();
    // Compares the size only, since slurp would pull the gigabyte into memory.
    EXPECT_EQ(fs::file_size(r.file()), 1ull << 30) << "left alone";
}

// Loads a hand-written file and saves it straight back, then checks the exact text. The input has
// an old-style key, a null limit, two temperatures and a provider without a key.
TEST(Catalogue, SavedFileForm) {
    Rig r(test_dir());
    spit(r.file(), json{{"version", 7},
                        {"providers",
                         {{{"id", "p"}, {"display_name", "P"}, {"base_url", "http://x"}, {"created_at", 5},
                           {"api_key_base64", quorvel::crypto_utils::base64_encode("sk-b64")},
                           {"models",
                            {{{"id", "m"}, {"display_name", "M"}, {"api_model_name", "a"}, {"max_tokens", nullptr},
                              {"default_temperature", 0.7}}}}},
                          {{"id", "q"}, {"display_name", "Q"}, {"base_url", "http://y"}, {"created_at", 6},
                           {"models", {{{"id", "n"}, {"display_name", "N"}, {"api_model_name", "b"}, {"default_temperature", 0.6}}}}}}}}
                       .dump());
    ASSERT_TRUE(r.catalogue.save_ai_providers(r.catalogue.load_ai_providers()));
    const auto text = slurp(r.file());
    // Temperatures are held as float and written as double, so 0.7 comes out as 0.699999988079071
    // and 0.6 as 0.6000000238418579. The checks pin these digits so that the number format cannot
    // change unnoticed.
    EXPECT_NE(text.find("\"default_temperature\": 0.699999988079071,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"default_temperature\": 0.6000000238418579,"), std::string::npos);
    EXPECT_NE(text.find("\"max_tokens\": null,"), std::string::npos);
    // The loaded version is kept, not reset to 1. It is the last key and no newline follows the
    // closing brace.
    EXPECT_NE(text.find("\"version\": 7\n}"), std::string::npos);
    // The old field is read but not written back; its key moves to api_key_encoded, as the reload
    // below shows.
    EXPECT_EQ(text.find("api_key_base64"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    const auto disk = r.on_disk();
    EXPECT_EQ(disk["providers"][1]["api_key_encoded"], "");  // an empty key is not encrypted
    const auto reloaded = r.catalogue.load_ai_providers();
    EXPECT_EQ(reloaded.providers[0].api_key.reveal(), "sk-b64");
    // The longer digits on disk narrow back to exactly the same float, so repeated saves do not
    // drift.
    EXPECT_EQ(reloaded.providers[0].models[0].default_temperature, 0.7f);
    // Keys in byte order at every level.
    EXPECT_NE(text.find("\"api_key_encoded\": \"") , std::string::npos);
    EXPECT_LT(text.find("\"api_model_name\""), text.find("\"default_temperature\""));
    EXPECT_LT(text.find("\"providers\""), text.find("\"version\""));
}

TEST(Catalogue, UndecryptableKeySurvivesSavesByteForByte) {
    Rig r(test_dir());
    // A value sealed under another install's key.
    Key foreign{};
    // Any fixed key other than the one this Rig's cipher uses will do; the result is well-formed
    // ciphertext that fails to decrypt here.
    foreign.fill(7);
    const auto blob = quorvel::crypto_utils::encrypt_with_key(foreign, "sk-elsewhere").value();
    spit(r.file(), json{{"version", 1},
                        {"providers",
                         {{{"id", "p"}, {"display_name", "Remote"}, {"base_url", "http://x"}, {"created_at", 5}, {"api_key_encoded", blob}},
                          {{"id", "q"}, {"display_name", "Q"}, {"base_url", "http://y"}, {"created_at", 6}}}}}
                       .dump());
    auto c = r.catalogue.load_ai_providers();
    // A key that cannot be decrypted reads as empty, and the provider itself stays usable.
    EXPECT_EQ(c.providers[0].api_key.reveal(), "");
    const auto warning = r.logs.all();
    EXPECT_NE(warning.find("WARN [AI Providers] Remote 的 API Key 无法解密，保留原密文: 解密失败"), std::string::npos) << warning;
    // The warning names the provider but must not carry the ciphertext.
    EXPECT_EQ(warning.find(blob), std::string::npos);

    // Another provider changes; the page sends the unreadable one back with its empty key.
    ASSERT_TRUE(r.catalogue.add_model("q", model("m")));
    auto listed = r.catalogue.load_ai_providers().providers[0];
    // After the reset the provider looks as if it had no key at all. The update can keep the
    // ciphertext only by taking it from the stored entry.
    listed.undecrypted_key.reset();  // what IPC carries
    ASSERT_TRUE(r.catalogue.update_provider(listed));
    EXPECT_EQ(r.on_disk()["providers"][0]["api_key_encoded"], blob);

    // A new key replaces it.
    listed.api_key = quorvel::crypto_utils::Secret("sk-new");
    ASSERT_TRUE(r.catalogue.update_provider(listed));
    EXPECT_EQ(r.catalogue.load_ai_providers().providers[0].api_key.reveal(), "sk-new");
}

TEST(Catalogue, BrokenFileIsKeptAsideBeforeASaveReplacesIt) {
    Rig r(test_dir());
    spit(r.file(), "{\"version\": 1, \"providers\": [ broken");
    // The load inside this change falls back to the defaults, so the save would overwrite the
    // broken text. The backup has to be made before that.
    ASSERT_TRUE(r.catalogue.add_provider(provider("", "Local", "http://127.0.0.1:1/v1")));
    std::vector<fs::path> backups;
    // Only the start of the name is compared, so the test does not depend on how the rest is
    // formed.
    for (const auto & e : fs::directory_iterator(r.file().parent_path()))
        if (e.path().filename().string().starts_with("ai_providers.json.bad-")) backups.push_back(e.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(slurp(backups[0]), "{\"version\": 1, \"providers\": [ broken");
    // The 15 defaults plus the provider just added.
    EXPECT_EQ(r.catalogue.load_ai_providers().providers.size(), 16u);
    // A readable file is not backed up again.
    ASSERT_TRUE(r.catalogue.delete_provider("qwen"));
    std::size_t count = 0;
    // The comparison yields true or false, which adds 1 or 0.
    for (const auto & e : fs::directory_iterator(r.file().parent_path()))
        count += e.path().filename().string().starts_with("ai_providers.json.bad-");
    EXPECT_EQ(count, 1u);
}

// Each change reads the file, alters it and writes it back, so two overlapping changes could lose
// one of them. Exact totals at the end show that none was lost.
TEST(Catalogue, ConcurrentChangesFromEightThreadsAreAllKept) {
    Rig r(test_dir());
    // The file is created before the threads start, so they compete over changes and not over the
    // first start.
    ASSERT_TRUE(r.catalogue.init_ai_providers_if_needed());
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it. r is shared by reference and
    // outlives the threads, which are joined below.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&r, t] {
            for (int i = 0; i < 3; ++i) {
                auto id = "t" + std::to_string(t) + "-" + std::to_string(i);
                ASSERT_TRUE(r.catalogue.add_provider(provider(id, id, "http://x")));
                // Every thread adds to the same provider, so the changes collide inside one entry
                // as well as in the provider list.
                ASSERT_TRUE(r.catalogue.add_model("zhipu", model(id)));
                // Must follow add_provider for the same id. The new name and key let the final
                // loop tell an updated entry from one that was only added.
                ASSERT_TRUE(r.catalogue.update_provider(provider(id, id + "!", "http://y", "sk-" + id, 1)));
            }
        });
    // All threads must finish before the final load, or the totals would be taken midway.
    for (auto & t : threads) t.join();
    const auto c = r.catalogue.load_ai_providers();
    // Eight threads with three rounds each make 24 providers on top of the 15 defaults. zhipu
    // likewise goes from 3 models to 27.
    EXPECT_EQ(c.providers.size(), 15u + 24u);
    EXPECT_EQ(by_id(c, "zhipu").models.size(), 3u + 24u);
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 3; ++i) {
            const auto id = "t" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(by_id(c, id).display_name, id + "!");
            EXPECT_EQ(by_id(c, id).api_key.reveal(), "sk-" + id);
        }
}

// Runs the handlers by command name, as a caller over IPC would, and checks both the JSON of
// answers and the exact error texts.
TEST(Catalogue, CommandsAnswerInIpcFormAndRefuseWhatTheyCannotDo) {
    Rig r(test_dir());
    ASSERT_TRUE(r.catalogue.init_ai_providers_if_needed());
    std::map<std::string, quorvel::ipc::CommandSpec> rows;
    // The name is copied into the map key before the row is moved into the value, because the pair
    // builds its first member first.
    for (auto & row : provider_commands(r.catalogue)) rows.emplace(row.name, std::move(row));
    auto call = [&rows](const std::string & name, json args) { return rows.at(name).handler(args); };
    // An error may hold more than one type; std::get throws unless it is plain text, so the kind
    // of error is checked too.
    auto text_of = [](const quorvel::ipc::Result & res) { return std::get<std::string>(res.error()); };

    auto listed = call("list_providers", json::object()).value();
    ASSERT_EQ(listed.size(), 15u);
    EXPECT_EQ(listed[0]["id"], "qwen");
    // Decodes the answer and encodes it again with to_ipc_json, so the text shows the field order:
    // id, display_name, then base_url.
    EXPECT_TRUE(to_ipc_json(provider_from_json(listed[0]).value()).dump().starts_with(R"({"id":"qwen","display_name":"通义千问","base_url":")"));
    // Here the temperature is the short 0.7, unlike the long digits in the saved file. A model
    // without one answers null, as the next line shows.
    EXPECT_EQ(listed[0]["models"][0]["default_temperature"].dump(), "0.7");
    EXPECT_EQ(listed[5]["models"][0]["default_temperature"], nullptr);

    // The empty id and the zero created_at ask the catalogue to fill them in: the answer has a
    // 36-character id and the Rig's fixed time.
    auto added = call("add_provider", {{"provider",
                                        {{"id", ""}, {"display_name", "Mine"}, {"base_url", "http://localhost:9/v1"}, {"api_key", "sk-1"},
                                         {"is_enabled", true}, {"models", json::array()}, {"created_at", 0}}}})
                     .value();
    EXPECT_EQ(added["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(added["created_at"], 1700000000);
    EXPECT_EQ(added["api_key"], quorvel::crypto_utils::kSecretMask);  // the page never gets the key
    const std::string id = added["id"];
    // Sending the answer back as a new provider repeats its id, which is refused and not treated
    // as an update.
    EXPECT_EQ(text_of(call("add_provider", {{"provider", added}})), "Provider " + id + " 已存在");
    EXPECT_TRUE(text_of(call("add_provider", {{"provider", {{"id", "x"}}}})).starts_with("invalid args `provider` for command `add_provider`"));

    auto model = call("add_model", {{"providerId", id}, {"model", {{"id", ""}, {"display_name", "M"}, {"api_model_name", "m-1"}, {"max_tokens", nullptr}}}})
                     .value();
    EXPECT_EQ(model["id"].get<std::string>().size(), 36u);
    // The whole text is compared, so field order, the nulls and the filled-in defaults such as
    // is_enabled true and sort_order 0 are all fixed.
    EXPECT_EQ(to_ipc_json(model_from_json(model).value()).dump(),
              R"({"id":")" + model["id"].get<std::string>() +
                  R"(","display_name":"M","api_model_name":"m-1","is_enabled":true,"max_tokens":null,"default_temperature":null,"supports_vision":false,"sort_order":0})");
    EXPECT_EQ(text_of(call("add_model", {{"providerId", id}, {"model", model}})), "模型 " + model["id"].get<std::string>() + " 已存在");
    // The provider is named in the error although the model is a valid one.
    EXPECT_EQ(text_of(call("add_model", {{"providerId", "nope"}, {"model", model}})), "Provider nope 不存在");
    EXPECT_EQ(text_of(call("delete_model", {{"providerId", id}, {"modelId", "nope"}})), "模型 nope 不存在");
    // A successful delete answers JSON null.
    EXPECT_EQ(call("delete_model", {{"providerId", id}, {"modelId", model["id"]}}).value(), nullptr);
    EXPECT_EQ(text_of(call("update_provider", {{"provider", {{"id", "nope"}, {"display_name", "x"}, {"base_url", "u"}, {"created_at", 1}}}})),
              "Provider nope 不存在");
    EXPECT_EQ(call("delete_provider", {{"providerId", "qwen"}}).value(), nullptr);
    EXPECT_EQ(text_of(call("delete_provider", {{"providerId", "qwen"}})), "Provider qwen 不存在");
    // One provider was added and qwen was deleted, so the count is back to 15.
    EXPECT_EQ(call("list_providers", json::object()).value().size(), 15u);
    // The key given to add_provider must not appear in the file as plain text.
    EXPECT_EQ(slurp(r.file()).find("sk-1"), std::string::npos);
}

// The page is shown a set key as its mask and sends back what it was shown: every command answer
// carries the mask, never the key, and a save that sends the mask keeps the stored key (one this
// install cannot decrypt included), while an emptied field clears it and a new key replaces it.
TEST(Catalogue, ThePageSeesTheMaskAndASaveWithoutANewKeyKeepsTheStoredOne) {
    Rig r(test_dir());
    Key foreign{};
    foreign.fill(7);
    const auto blob = quorvel::crypto_utils::encrypt_with_key(foreign, "sk-elsewhere").value();
    const std::string mask(quorvel::crypto_utils::kSecretMask);
    std::map<std::string, quorvel::ipc::CommandSpec> rows;
    for (auto & row : provider_commands(r.catalogue)) rows.emplace(row.name, std::move(row));
    // value() throws when a command is refused, so each call in this test must succeed.
    auto call = [&rows](const std::string & name, json args) { return rows.at(name).handler(args).value(); };
    // Returns a copy, made before the loaded catalogue goes away; a reference from by_id would
    // dangle.
    auto stored = [&r](const std::string & id) { return by_id(r.catalogue.load_ai_providers(), id); };
    // Puts the file back to the same three providers, so each case starts from known keys and
    // cannot be affected by the one before.
    auto lay_out = [&] {
        ASSERT_TRUE(r.catalogue.save_ai_providers(
            AiProviders{.providers = {provider("keyed", "Keyed", "http://x", "sk-secret-1", 1), provider("bare", "Bare", "http://y", "", 2)}}));
        // The third provider is added to the raw JSON because its ciphertext comes from another
        // key and has to land in the file unchanged.
        auto file = r.on_disk();
        file["providers"].push_back({{"id", "foreign"}, {"display_name", "F"}, {"base_url", "http://z"}, {"created_at", 3}, {"api_key_encoded", blob}});
        spit(r.file(), file.dump());
    };

    lay_out();
    const auto listed = call("list_providers", json::object());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["api_key"], mask);
    EXPECT_EQ(listed[1]["api_key"], "");  // no key set
    EXPECT_EQ(listed[2]["api_key"], "");  // as unusable here as none
    EXPECT_EQ(listed.dump().find("sk-secret"), std::string::npos);

    struct Case {
        std::string what;
        std::string id;
        std::string sent;
        // Empty both when no key is stored and when the stored one cannot be decrypted; blob_after
        // tells the two apart.
        std::string kept;  // the key stored afterwards
        std::optional<std::string> blob_after;  // the file's ciphertext afterwards, when it must be the old one
    };
    // For "keyed", the mask keeps sk-secret-1 while an empty field clears it. For "foreign", both
    // the mask and an empty field keep the ciphertext, since an empty field is exactly what the
    // page was shown.
    const Case cases[] = {
        {"the mask back", "keyed", mask, "sk-secret-1", std::nullopt},
        {"a new key", "keyed", "sk-new", "sk-new", std::nullopt},
        {"the field emptied", "keyed", "", "", std::nullopt},
        {"nothing set, the mask", "bare", mask, "", std::nullopt},
        {"an unreadable key, shown empty, sent back", "foreign", "", "", blob},
        {"an unreadable key, the mask", "foreign", mask, "", blob},
        {"an unreadable key replaced", "foreign", "sk-new", "sk-new", std::nullopt},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        lay_out();
        // Follows the order in which lay_out stores the providers.
        const auto index = c.id == "keyed" ? 0 : c.id == "bare" ? 1 : 2;
        // Starts from the listed entry and changes two fields, so the command receives just what a
        // page could send back.
        json page = call("list_providers", json::object())[index];
        // The new name proves that the update was saved, even in the cases where the key must stay
        // as it was.
        page["display_name"] = "Renamed";
        page["api_key"] = c.sent;
        const auto answer = call("update_provider", {{"provider", page}});
        // The answer shows the mask only when a usable key is stored, so a kept but unreadable key
        // still answers empty.
        EXPECT_EQ(answer["api_key"], c.kept.empty() ? "" : mask);
        EXPECT_EQ(stored(c.id).display_name, "Renamed");
        EXPECT_EQ(stored(c.id).api_key.reveal(), c.kept);
        if (c.blob_after) EXPECT_EQ(r.on_disk()["providers"][index]["api_key_encoded"], *c.blob_after);
        // Checks a neighbour as well: updating one provider must leave the key of another alone.
        // After a change to "keyed" that is "bare" with no key, otherwise "keyed" with
        // sk-secret-1.
        EXPECT_EQ(stored(c.id == "keyed" ? "bare" : "keyed").api_key.reveal(), c.id == "keyed" ? "" : "sk-secret-1");
    }

    // A new entry with the mask has no key behind it: the mask is never stored as one.
    auto added = call("add_provider", {{"provider", {{"id", "n"}, {"display_name", "N"}, {"base_url", "http://n"}, {"api_key", mask}, {"created_at", 1}}}});
    EXPECT_EQ(added["api_key"], "");
    EXPECT_EQ(stored("n").api_key.reveal(), "");
    EXPECT_EQ(slurp(r.file()).find("sk-secret"), std::string::npos);
}

}  // namespace
}  // namespace ai_test
