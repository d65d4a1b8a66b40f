// The capability as the build resolves it against the plug-ins' catalogues, and the authority that
// tests every plug-in call of a page.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/shell/linux_plugins.h"
#include "shell_context/capability.h"
#include "shell_context/context.h"

namespace quorvel::shell_context {
namespace {

using nlohmann::json;

// Reads from the source tree, not from the build's output. A missing file yields empty text, on
// which the parser throws, so the test fails instead of going on with nothing.
json source_json(const std::string & rel) {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/shell/" + rel);
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Copied once and kept for the whole run, so the reference handed out stays valid and the tests
// share one result.
const ResolvedCapability & built() {
    static const ResolvedCapability r = declared_context().capability;
    return r;
}

TEST(Capability, ResolvesToTheGrantedCallsForTheFiveWindows) {
    const auto & r = built();
    std::size_t entries = 0;
    for (const auto & [call, list] : r.allowed) entries += list.size();
    // 140 calls with 145 entries: 135 calls have one entry, and the five named in the loop below
    // have two, 135 + 10 = 145.
    EXPECT_EQ(r.allowed.size(), 140u);
    EXPECT_EQ(entries, 145u);
    EXPECT_TRUE(r.denied.empty());
    EXPECT_TRUE(r.command_scopes.empty());
    // No entry differs from this one: the same five windows, listed in alphabetical order.
    const GrantEntry expected{true, {}, {"floating_ball", "main", "onboarding", "settings", "widget"}, {}, std::nullopt};
    for (const auto & [call, list] : r.allowed) {
        for (const auto & e : list) EXPECT_EQ(e, expected) << call;
        // These calls are reached by two grants. Each grant leaves its own entry, and equal
        // entries are not merged.
        const bool twice = call == "plugin:dialog|open" || call == "plugin:dialog|save" ||
                           call == "plugin:notification|is_permission_granted" || call == "plugin:process|restart" ||
                           call == "plugin:shell|open";
        EXPECT_EQ(list.size(), twice ? 2u : 1u) << call;
    }
    // Per plug-in: the call-name prefix drops "core:", and the counts of the grants.
    std::map<std::string, int> per_plugin;
    // Cuts the key out of the call name: the prefix "plugin:" has 7 characters, so for
    // plugin:window|close the bar is at 13 and 13 - 7 = 6 characters give window.
    for (const auto & [call, list] : r.allowed) ++per_plugin[call.substr(7, call.find('|') - 7)];
    // These counts add up to the 140 calls above, so a grant that is added or removed must be
    // changed in both places.
    const std::map<std::string, int> counts{{"window", 27}, {"webview", 4}, {"event", 4},   {"app", 7},
                                            {"image", 5},   {"menu", 22},   {"path", 8},    {"resources", 1},
                                            {"tray", 11},   {"autostart", 3}, {"clipboard-manager", 2},
                                            {"dialog", 5},  {"fs", 10},     {"global-shortcut", 1}, {"http", 4},
                                            {"log", 1},     {"notification", 16}, {"opener", 2}, {"process", 2},
                                            {"shell", 1},   {"updater", 4}};
    EXPECT_EQ(per_plugin, counts);
    for (const char * call : {"plugin:window|start_dragging", "plugin:fs|scope-app-index", "plugin:fs|scope-app-recursive",
                              "plugin:fs|write_text_file", "plugin:updater|download_and_install", "plugin:app|version"})
        EXPECT_TRUE(r.allowed.contains(call)) << call;
    // Neighbours of granted calls that must stay out: a window may be dragged but not closed or
    // minimised, and files may be written but not removed.
    for (const char * call : {"plugin:window|close", "plugin:window|minimize", "plugin:fs|remove", "plugin:shell|execute",
                              "plugin:clipboard-manager|read_image", "plugin:opener|open_path"})
        EXPECT_FALSE(r.allowed.contains(call)) << call;

    // Command-less permissions give their plug-in's global scope.
    ASSERT_EQ(r.global_scopes.size(), 2u);
    // The entry for fs is present though it holds no patterns; at() would throw if it were left
    // out.
    EXPECT_EQ(r.global_scopes.at("fs"), Scopes{});
    EXPECT_EQ(r.global_scopes.at("opener").allow,
              (std::vector<json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
}

TEST(Capability, TheBuildsResolutionMatchesTheSourceFiles) {
    // Resolves the source files again while the test runs and compares the result with the one the
    // build made, so the two can't drift apart unnoticed.
    auto catalogues = parse_catalogues(source_json("permissions.json"));
    ASSERT_TRUE(catalogues) << catalogues.error();
    EXPECT_EQ(catalogues->size(), 22u);
    auto cap = parse_capability(source_json("capabilities/default.json"));
    ASSERT_TRUE(cap) << cap.error();
    auto r = resolve(*catalogues, *cap);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(to_json(*r), to_json(built()));
    // Writing the result as JSON and reading it back must lose nothing.
    EXPECT_EQ(to_json(*resolved_from_json(to_json(*r))), to_json(*r));
}

TEST(Capability, AGrantNamingNothingFailsAndSetsMayNest) {
    // A small made-up catalogue. The sets both and inner name each other, so resolving must not
    // run in circles. A name without a prefix belongs to its own plug-in, while b's default
    // reaches into a. The command two_words is granted as allow-two-words, with hyphens.
    auto catalogues = parse_catalogues(json::parse(R"({
        "a": {"commands": ["one", "two_words"], "sets": {"both": ["allow-one", "inner"], "inner": ["allow-two-words", "both"]},
              "default": []},
        "b": {"commands": ["x"], "default": ["allow-x", "a:allow-one"]}})"));
    ASSERT_TRUE(catalogues) << catalogues.error();
    Capability cap{"c", {"w"}, {}, {}, {"a:both", "b:default"}};
    auto r = resolve(*catalogues, cap);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->allowed.size(), 3u);
    EXPECT_EQ(r->allowed.at("plugin:a|one").size(), 2u);  // once from the set, once through b's default
    EXPECT_TRUE(r->allowed.contains("plugin:a|two_words"));
    EXPECT_TRUE(r->allowed.contains("plugin:b|x"));

    for (const auto & [grant, why] : std::vector<std::pair<std::string, std::string>>{
             {"a:allow-three", "grant `a:allow-three`: `a:allow-three` names no permission or set"},
             {"zz:default", "grant `zz:default`: unknown plug-in key `zz`"}}) {
        // One bad grant fails the whole resolution, and the message names the grant, so the line
        // at fault can be found in the capability file.
        auto bad = resolve(*catalogues, Capability{"c", {"w"}, {}, {}, {grant}});
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), why);
    }
}

TEST(Capability, AuthorityTestsEveryPluginCallOfAPage) {
    Authority authority(built());
    struct Case {
        const char * call;
        const char * label;
        bool local;
        bool allowed;
    };
    // A plug-in call passes only if it is granted, the window's label is listed and the page is
    // one of the app's own. Changing just one of these turns the answer: label other fails, and so
    // does widget with local false. Names without the plugin: prefix pass from anywhere.
    const Case cases[] = {
        {"plugin:window|start_dragging", "floating_ball", true, true},
        {"plugin:window|start_dragging", "widget", true, true},
        {"plugin:window|start_dragging", "settings", true, true},
        {"plugin:window|start_dragging", "onboarding", true, true},
        {"plugin:window|start_dragging", "main", true, true},
        {"plugin:window|start_dragging", "other", true, false},
        {"plugin:window|start_dragging", "widget", false, false},  // not one of the app's own pages
        {"plugin:window|close", "onboarding", true, false},
        {"plugin:window|minimize", "widget", true, false},
        {"plugin:window|minimize", "settings", true, false},
        {"plugin:dialog|open", "settings", true, true},
        {"plugin:http|fetch", "widget", true, true},
        {"plugin:updater|check", "settings", true, true},
        {"plugin:fs|remove", "settings", true, false},
        {"show_window", "floating_ball", true, true},  // the app's own commands carry no permission
        {"export_recent_logs", "anything", false, true},
    };
    for (const auto & c : cases)
        EXPECT_EQ(authority.allows(c.call, c.label, c.local), c.allowed) << c.call << " from " << c.label << " local=" << c.local;
    EXPECT_EQ(Authority::refusal("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
    EXPECT_TRUE(label_matches("*", "settings"));
    // The star stands for any run of characters, here "ting". Without a star the whole label has
    // to match, so setting does not match settings.
    EXPECT_TRUE(label_matches("set*s", "settings"));
    EXPECT_FALSE(label_matches("setting", "settings"));
}

// The opener's own URL check is the global scope the capability gives it.
TEST(Capability, OpenerChecksUrlsByItsGlobalScope) {
    std::vector<std::string> patterns;
    for (const auto & e : built().global_scopes.at("opener").allow) patterns.push_back(e.at("url").get<std::string>());
    for (const char * url : {"https://example.com/a", "http://x.org", "mailto:a@b.c", "tel:+8610", "file:///etc/passwd",
                             "javascript:alert(1)", "ftp://x", "HTTPS://EXAMPLE.COM", "smb://host/share"}) {
        // The expected answer is worked out from the capability's patterns and not written by
        // hand, so the opener's own check fails here if the two lists part.
        bool scoped = false;
        std::string lower(url);
        for (auto & ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (const auto & p : patterns) scoped |= label_matches(p, lower);
        EXPECT_EQ(platform::shell::opener_allows_url(url), scoped) << url;
    }
}

}  // namespace
}  // namespace quorvel::shell_context
