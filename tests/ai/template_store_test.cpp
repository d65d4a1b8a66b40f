// The template store on a real SQLite file: schema and migrations, CRUD with shortcut uniqueness,
// display order, the one-time take-over of legacy prompts and the built-in templates.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai_support.h"
#include "database/app_database.h"
#include "prompt_template/template_repository.h"
#include "prompt_template/template_service.h"

namespace ai_test {
namespace {

using namespace quorvel::prompt_template;
using quorvel::database::AppDatabase;
using quorvel::database::Connection;

// Members are built in declaration order: dir before logs, which takes it, and now and db before
// service, which uses both. The body then opens the database, so the service is constructed on a
// closed one.
struct Store {
    // EXPECT is needed here because a fatal ASSERT returns from the function, which GoogleTest
    // does not allow in a constructor.
    explicit Store(fs::path d) : dir(std::move(d)), logs(dir) { EXPECT_TRUE(db.init_database(file())); }
    fs::path file() const { return dir / "data" / "quorvel.db"; }
    fs::path dir;
    Logs logs;
    // Clock in milliseconds that a test moves by assignment; it is atomic because the concurrent
    // test reads it from several threads.
    std::atomic<std::int64_t> now{1'700'000'000'000};
    AppDatabase db;
    PromptTemplateService service{db, [this] { return now.load(); }};
};

CreateTemplateRequest create(std::string name, std::optional<std::string> shortcut = std::nullopt) {
    CreateTemplateRequest r;
    r.name = std::move(name);
    r.content = "内容";
    r.shortcut = std::move(shortcut);
    return r;
}

std::vector<std::string> names(const std::vector<PromptTemplate> & list) {
    std::vector<std::string> out;
    for (const auto & t : list) out.push_back(t.name);
    return out;
}

TEST(TemplateStore, NotOpenedGivesTheInitialisationText) {
    AppDatabase db;
    // Constructing the service without init_database is allowed; the failure appears only when a
    // call needs the database, for a read as well as a write.
    PromptTemplateService service(db);
    EXPECT_FALSE(service.database_open());
    EXPECT_EQ(service.list_all().error(), "数据库未初始化，请先调用 init_database");
    EXPECT_EQ(service.create(create("x")).error(), "数据库未初始化，请先调用 init_database");
}

TEST(TemplateStore, SchemaIsVersionedAndReopenKeepsRows) {
    const auto dir = test_dir();
    {
        // The scope ends before the file is opened directly, so the row is read from disk and not
        // from a live Store.
        Store s(dir);
        ASSERT_TRUE(s.service.create(create("留下")));
    }
    // A bare connection bypasses the service, so the version and row count are read from the file
    // itself.
    auto conn = Connection::open(dir / "data" / "quorvel.db").value();
    EXPECT_EQ(quorvel::database::schema_version(conn).value(), quorvel::database::latest_schema_version());
    // Migrating again is a no-op, and the row survived.
    ASSERT_TRUE(quorvel::database::run_migrations(conn));
    EXPECT_EQ(PromptTemplateRepository::count(conn).value(), 1);
    // Runs init_database over a schema that is already current, which must leave the row in place.
    Store again(dir);
    EXPECT_EQ(names(again.service.list_all().value()), std::vector<std::string>{"留下"});
    // The database and the folder it made are the user's alone.
    EXPECT_EQ(fs::status(dir / "data" / "quorvel.db").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir / "data").permissions(), fs::perms::owner_all);
}

TEST(TemplateStore, CreateUpdateDeleteWithNormalisedShortcutUniqueness) {
    Store s(test_dir());
    auto a = s.service.create(create("甲", "Ctrl+Shift+K")).value();
    // The id is "prompt_" followed by the clock's milliseconds.
    EXPECT_EQ(a.id, "prompt_1700000000000");
    // Stored in canonical form: "Ctrl+Shift+K" becomes shift, then control, then the key code.
    EXPECT_EQ(a.shortcut, "shift+control+KeyK");
    // The request set no timeout, so this is the default.
    EXPECT_EQ(a.timeout_ms, 5000u);
    EXPECT_FALSE(a.is_builtin);
    // Timestamps are kept in seconds: 1700000000000 ms divided by 1000.
    EXPECT_EQ(a.created_at, 1'700'000'000);
    // Comparing the whole text fixes the key order too, and shows that the unset provider and
    // model ids are left out instead of written as null.
    EXPECT_EQ(a.to_json().dump(),
              R"({"id":"prompt_1700000000000","name":"甲","content":"内容","shortcut":"shift+control+KeyK","timeout_ms":5000,)"
              R"("is_builtin":false,"sort_order":0,"created_at":1700000000,"updated_at":1700000000})");

    // Same millisecond: the next free id, not a clash.
    auto b = s.service.create(create("乙")).value();
    EXPECT_EQ(b.id, "prompt_1700000000001");
    // Spelled differently but equal once normalised to the shortcut that 甲 holds, so uniqueness is
    // checked on the canonical form.
    EXPECT_EQ(s.service.create(create("丙", "control+shift+k")).error(), "快捷键 shift+control+KeyK 已被占用");

    // Moves the clock on by 100 seconds so that updated_at and created_at can be told apart below.
    s.now = 1'700'000'100'000;
    UpdateTemplateRequest u;
    u.id = b.id;
    u.name = "乙二";
    u.content = "新内容";
    u.shortcut = "ctrl+shift+k";
    EXPECT_EQ(s.service.update(u).error(), "快捷键 shift+control+KeyK 已被占用");
    u.shortcut = "Alt+KeyB";
    u.provider_id = "zhipu";
    u.model_id = "m";
    u.timeout_ms = 9000;
    auto updated = s.service.update(u).value();
    EXPECT_EQ(updated.shortcut, "alt+KeyB");
    EXPECT_EQ(updated.updated_at, 1'700'000'100);
    EXPECT_EQ(updated.created_at, 1'700'000'000);
    // Reading the row back shows that update() returned what was stored.
    EXPECT_EQ(s.service.get_by_id(b.id).value(), updated);
    // A template may keep its own shortcut.
    u.shortcut = "alt+b";
    // "alt+b" normalises to the alt+KeyB that this row already has, so the uniqueness check must
    // leave out the row being updated.
    EXPECT_TRUE(s.service.update(u));
    u.id = "nope";
    EXPECT_EQ(s.service.update(u).error(), "模板 nope 不存在");

    // Looking up an unknown id succeeds with an empty optional, while update and delete report it
    // as an error.
    EXPECT_EQ(s.service.get_by_id("nope").value(), std::nullopt);
    EXPECT_EQ(s.service.delete_("nope").error(), "模板 nope 不存在");
    ASSERT_TRUE(s.service.delete_(a.id));
    EXPECT_EQ(names(s.service.list_all().value()), std::vector<std::string>{"乙二"});
    // The freed shortcut can be taken again.
    EXPECT_TRUE(s.service.create(create("丁", "ctrl+shift+k")));
}

TEST(TemplateStore, OrderIsSortOrderThenCreationTime) {
    Store s(test_dir());
    std::vector<quorvel::settings::PromptTemplate> legacy = {{"l0", "旧0", "c"}, {"l1", "旧1", "c"}};
    ASSERT_TRUE(s.service.migrate_from_json(legacy));  // sort orders 0 and 1, created now
    s.now = 1'600'000'000'000;                          // an earlier clock
    ASSERT_TRUE(s.service.create(create("早")));       // sort order 0, created earlier
    s.now = 1'800'000'000'000;
    ASSERT_TRUE(s.service.create(create("晚")));
    // Sort order 0 holds 早, 旧0 and 晚, created at 1.6, 1.7 and 1.8 billion seconds. 旧1 was created
    // before 晚 but has sort order 1, so it comes last.
    EXPECT_EQ(names(s.service.list_all().value()), (std::vector<std::string>{"早", "旧0", "晚", "旧1"}));
}

TEST(TemplateStore, LegacyPromptsAreTakenOverOnceAndBuiltInsOnlyIntoAnEmptyTable) {
    Store s(test_dir());
    std::vector<quorvel::settings::PromptTemplate> legacy = {
        {"default", "纠错模式", "纠错"}, {"prompt_1762443052558", "翻译模式", "翻译"}, {"mine", "我的", "自己的"}};
    ASSERT_TRUE(s.service.migrate_from_json(legacy));
    auto list = s.service.list_all().value();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "default");
    EXPECT_TRUE(list[0].is_builtin);
    EXPECT_TRUE(list[1].is_builtin);
    EXPECT_FALSE(list[2].is_builtin);
    // The sort order is the entry's position in the legacy list, so the third gets 2.
    EXPECT_EQ(list[2].sort_order, 2);
    EXPECT_EQ(list[2].timeout_ms, 5000u);
    // True only if all three optionals are empty: the take-over fills none of them.
    EXPECT_FALSE(list[2].shortcut || list[2].provider_id || list[2].model_id);
    EXPECT_TRUE(s.logs.has("INFO [模板服务] 迁移模板: 我的 (builtin=false)"));

    // Once: a second take-over (and the built-ins) add nothing.
    ASSERT_TRUE(s.service.migrate_from_json({{"other", "别的", "x"}}));
    ASSERT_TRUE(s.service.init_builtin_templates());
    EXPECT_EQ(s.service.list_all().value().size(), 3u);
    EXPECT_TRUE(s.logs.has("INFO [模板服务] 已有模板数据，跳过迁移"));

    // A second Store in a subfolder has a database of its own, whose empty table lets the
    // built-ins in.
    Store fresh(s.dir / "fresh");
    ASSERT_TRUE(fresh.service.init_builtin_templates());
    auto builtins = fresh.service.list_all().value();
    // A lower bound, so adding built-in templates does not break the test; it also guards the
    // access to builtins[0].
    ASSERT_GE(builtins.size(), 2u);
    EXPECT_EQ(builtins[0].id, "default");
    for (const auto & t : builtins) {
        EXPECT_TRUE(t.is_builtin) << t.id;
        EXPECT_EQ(t.timeout_ms, 5000u);
        EXPECT_FALSE(t.content.empty());
    }
}

TEST(TemplateStore, FailedTakeOverLeavesTheTableEmpty) {
    Store s(test_dir());
    // Two entries with one id: the second insert fails and the first is rolled back.
    EXPECT_FALSE(s.service.migrate_from_json({{"same", "a", "x"}, {"same", "b", "y"}}));
    // A leftover first row would count as existing template data and make a later take-over skip
    // itself.
    EXPECT_TRUE(s.service.list_all().value().empty());
}

// The clock stands still, so every create starts from the same id and can succeed only by moving
// on to a free one. This fails if finding the id and inserting the row can interleave between
// threads.
TEST(TemplateStore, ConcurrentCreatesGetDistinctIdsAndOneShortcutOwner) {
    Store s(test_dir());
    std::vector<std::thread> threads;
    std::atomic<int> took_shortcut{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&s, &took_shortcut, t] {
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.service.create(create("t" + std::to_string(t) + "-" + std::to_string(i))));
            // Eight threads ask for the same shortcut and exactly one may get it.
            if (s.service.create(create("键", "alt+KeyQ"))) ++took_shortcut;
        });
    // The threads must finish before the totals are read.
    for (auto & t : threads) t.join();
    // 8 threads with 5 templates each make 40, plus the one that won the shortcut.
    EXPECT_EQ(s.service.list_all().value().size(), 41u);
    EXPECT_EQ(took_shortcut.load(), 1);
}

}  // namespace
}  // namespace ai_test
