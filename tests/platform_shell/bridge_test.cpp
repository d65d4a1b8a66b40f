// The page bridge without a web view: a recording host stands in for the pages.
#include <gtest/gtest.h>

#include <thread>

#include "platform/shell/bridge.h"
#include "test_support.h"

using namespace quorvel::platform::shell;
using nlohmann::json;

namespace {

// Keeps what the bridge sends instead of showing it, and reports false for a label without a
// window, storing nothing. The mutex is needed because replies and channel messages arrive from
// other threads in some tests.
class RecordingHost final : public BridgeHost {
public:
    bool send_to_page(std::string_view label, quorvel::Json message) override {
        std::lock_guard lock(mu);
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) return false;
        texts.push_back(message.dump());
        sent.push_back({std::string(label), json(message)});  // members sorted: compared by content
        return true;
    }
    std::vector<std::string> window_labels() const override { return labels; }
    // Returns copies in send order, made under the lock, so a test can look through them while
    // senders are still running.
    std::vector<json> to(std::string_view label) {
        std::lock_guard lock(mu);
        std::vector<json> out;
        for (auto & [l, m] : sent)
            if (l == label) out.push_back(m);
        return out;
    }
    std::mutex mu;
    std::vector<std::string> labels{"widget", "settings"};
    std::vector<std::pair<std::string, json>> sent;
    std::vector<std::string> texts;  // as the page receives them
};

constexpr const char * kApp = "app://localhost/index.html";

// Joins a bridge to the recording host and plays the page's side. Both windows are registered in
// SetUp, and call() then sends messages as that window's script would. The command handler offers
// one command for each way a handler can behave: answer at once, keep the reply, drop it, throw,
// or open a channel.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto & l : host.labels) tokens[l] = bridge.register_window(l);
        // The handler returns true when it took the call and false when it doesn't know the name,
        // which the bridge turns into a "not found" answer. The comma expressions do the work
        // first and then yield true.
        bridge.set_command_handler([this](IpcCall call) {
            calls.push_back(call.name);
            if (call.name == "echo") return call.reply->resolve(call.args), true;
            // Storing the shared pointer keeps the reply alive after the handler returns, so a
            // test can answer later.
            if (call.name == "keep") return kept = call.reply, true;
            if (call.name == "drop") return true;  // took it and forgot to answer
            if (call.name == "throw") throw std::runtime_error("boom");
            if (call.name == "stream") return channel = call.channel("ch"), call.reply->resolve(nullptr), true;
            return false;
        });
    }
    // The window's real secret is filled in only when the message has none, so a test can pass a
    // wrong one. The message goes in as text and takes the bridge's whole parsing path.
    void call(const std::string & label, json msg, const char * url = kApp) {
        if (!msg.contains("token")) msg["token"] = tokens[label];
        bridge.handle_message(label, url, msg.dump());
    }
    // Searches from the newest message back and skips events and channel messages. Without a reply
    // it gives JSON null, and indexing that gives null again, so an expectation fails instead of
    // crashing.
    json last_reply(const std::string & label) {
        auto all = host.to(label);
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if ((*it)["t"] == "reply") return *it;
        return nullptr;
    }

    // The order of these members matters: the bridge refers to the host and must be built after
    // it. Members are destroyed in reverse, so a kept reply or channel is released while the
    // bridge and host still exist.
    RecordingHost host;
    Bridge bridge{host};
    std::map<std::string, std::string> tokens;
    std::vector<std::string> calls;
    std::shared_ptr<Reply> kept;
    std::shared_ptr<Channel> channel;
};

TEST_F(BridgeTest, CommandsAreMatchedExactlyAndUnknownOnesAreNotFound) {
    // The page load's mark comes back with the answer (a reloaded page ignores older answers).
    call("widget", {{"id", 1}, {"cmd", "echo"}, {"page", "load-1"}, {"args", {{"a", 1}}}});
    EXPECT_EQ(last_reply("widget"), json({{"t", "reply"}, {"page", "load-1"}, {"id", 1}, {"ok", true}, {"v", {{"a", 1}}}}));
    // Wrong case, a trailing space, a shortened name and an unknown plug-in all get the same kind
    // of answer, with the name repeated exactly as it was sent.
    for (const char * name : {"Echo", "echo ", "ech", "plugin:nope|x"}) {
        call("widget", {{"id", 2}, {"cmd", name}});
        EXPECT_EQ(last_reply("widget")["v"], std::string("Command ") + name + " not found") << name;
        EXPECT_EQ(last_reply("widget")["ok"], false);
    }
    // Missing args count as {}, a non-object is refused before any handler runs.
    call("widget", {{"id", 3}, {"cmd", "echo"}});
    EXPECT_EQ(last_reply("widget")["v"], json::object());
    // The earlier calls are forgotten here, so an empty list below proves that the array arguments
    // never reached the handler.
    calls.clear();
    call("widget", {{"id", 4}, {"cmd", "echo"}, {"args", json::array({1})}});
    EXPECT_EQ(last_reply("widget")["ok"], false);
    EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeTest, CallsFromOtherOriginsOrWithoutTheWindowSecretAreRefused) {
    struct Case {
        const char * url;
        std::string token;
        bool answered;  // refused with an answer (own page script) or silently (a frame without the secret)
    };
    // The first four rows carry the right secret from a wrong address; the last two have the right
    // address and a secret that isn't this window's. The two checks therefore fail one at a time.
    const Case cases[] = {
        {"https://evil.example/", tokens["widget"], true},
        {"http://127.0.0.1:1420/", tokens["widget"], true},
        {"file:///tmp/x.html", tokens["widget"], true},
        {"app://localhost.evil/index.html", tokens["widget"], true},
        {kApp, "wrong", false},
        {kApp, tokens["settings"], false},  // another window's secret
    };
    for (const auto & c : cases) {
        host.sent.clear();
        calls.clear();
        call("widget", {{"id", 9}, {"cmd", "echo"}, {"token", c.token}}, c.url);
        EXPECT_TRUE(calls.empty()) << c.url;
        if (c.answered) {
            EXPECT_EQ(last_reply("widget")["ok"], false) << c.url;
        } else {
            EXPECT_TRUE(host.sent.empty()) << c.url;
        }
    }
    // Both kinds of refusal are counted, silent ones included: six rows give 6. The call after
    // forget_window comes later and is not part of this number.
    EXPECT_EQ(bridge.refused_calls(), std::size(cases));
    // Once forgotten, the window's former secret opens nothing, although the host still lists the
    // label.
    bridge.forget_window("widget");
    call("widget", {{"id", 10}, {"cmd", "echo"}, {"token", tokens["widget"]}});
    EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeTest, MessagesNestedTooDeepAreDroppedWithoutHarm) {
    // Copying or comparing a document this deep would recurse past the end of the stack.
    const std::size_t depth = 200'000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // The deep value sits in the arguments, in the token's place and as the whole document,
    // because each position is reached by a different step. The first text has a valid secret, so
    // its depth alone must stop it. None of them gets an answer.
    for (const std::string & raw : {R"({"id":1,"cmd":"echo","token":")" + tokens["widget"] + R"(","args":{"a":)" + deep + "}}",
                                    R"({"id":1,"cmd":"echo","token":)" + deep + "}", deep}) {
        bridge.handle_message("widget", kApp, raw);
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(host.to("widget").empty());
    }
    // Ordinary nesting still passes and comes back unchanged, and the bridge keeps working after
    // the dropped messages.
    call("widget", {{"id", 2}, {"cmd", "echo"}, {"args", {{"a", json::array({json::array()})}}}});
    EXPECT_EQ(last_reply("widget")["v"], json({{"a", json::array({json::array()})}}));
}

TEST_F(BridgeTest, ReplyIsGivenOnceFromAnyThreadAndNeverLost) {
    call("widget", {{"id", 5}, {"cmd", "keep"}});
    ASSERT_TRUE(kept);
    EXPECT_TRUE(host.to("widget").empty());  // accepted, not answered yet
    // The first answer wins and reports true; the reject after it reports false and sends nothing,
    // so the page has one message. The join makes sure that the late answer is recorded before the
    // checks.
    std::thread([r = kept] { EXPECT_TRUE(r->resolve("late")); }).join();
    EXPECT_FALSE(kept->reject("again"));
    EXPECT_EQ(host.to("widget").size(), 1u);
    EXPECT_EQ(last_reply("widget")["v"], "late");
    // A handler that dropped its reply: the page still gets a failure instead of waiting for ever.
    call("widget", {{"id", 6}, {"cmd", "drop"}});
    // The handler claimed the call but kept no reference to its reply, and the failure is already
    // there when handle_message returns.
    EXPECT_EQ(last_reply("widget")["id"], 6);
    EXPECT_EQ(last_reply("widget")["ok"], false);
    // A handler that threw: a failure with its text, and the host goes on.
    call("widget", {{"id", 7}, {"cmd", "throw"}});
    // The exception stops inside the bridge, and its text is put after the command's name in the
    // page's answer.
    EXPECT_EQ(last_reply("widget")["v"], "命令 throw 执行失败: boom");
}

TEST_F(BridgeTest, PluginAuthorityRefusesWithTheAclText) {
    // The authority is asked with the full plug-in command and the window's label, so the same
    // command can be refused to settings and allowed to widget.
    bridge.set_authority([](std::string_view call, std::string_view label) {
        return !(call == "plugin:event|emit" && label == "settings");
    });
    call("settings", {{"id", 1}, {"cmd", "plugin:event|emit"}, {"args", {{"event", "x"}}}});
    EXPECT_EQ(last_reply("settings")["v"], "Command plugin:event|emit not allowed by ACL");
    call("widget", {{"id", 2}, {"cmd", "plugin:event|emit"}, {"args", {{"event", "x"}, {"payload", 7}}}});
    EXPECT_EQ(last_reply("widget")["ok"], true);
    // App commands never go through the authority.
    call("settings", {{"id", 3}, {"cmd", "echo"}});
    EXPECT_EQ(last_reply("settings")["ok"], true);
}

// Settings ends with three events in order: the broadcast 1, the addressed 2, and the one widget's
// page sent through the plug-in command. Widget sees the broadcast alone, and an event for an
// unknown label vanishes without an error.
TEST_F(BridgeTest, EventsGoToEveryWindowOrToOneLabel) {
    bridge.emit("tick", 1);
    bridge.emit_to("settings", "tick", 2);
    bridge.emit_to("nobody", "tick", 3);
    call("widget", {{"id", 1}, {"cmd", "plugin:event|emit_to"}, {"args", {{"target", "settings"}, {"event", "tab"}, {"payload", "system"}}}});
    // Widget's own call is also answered with a reply, so messages are filtered by kind before
    // they are counted.
    auto events = [&](const char * label) {
        std::vector<json> out;
        for (auto & m : host.to(label))
            if (m["t"] == "event") out.push_back(m);
        return out;
    };
    ASSERT_EQ(events("widget").size(), 1u);
    EXPECT_EQ(events("widget")[0]["payload"], 1);
    ASSERT_EQ(events("settings").size(), 3u);
    EXPECT_EQ(events("settings")[2], json({{"t", "event"}, {"name", "tab"}, {"payload", "system"}}));
}

TEST_F(BridgeTest, ChannelKeepsSendOrderAcrossThreadsAndEnds) {
    // The page marks an argument as a channel with an object that holds its number; channel("ch")
    // finds it by the argument's name.
    call("widget", {{"id", 1}, {"cmd", "stream"}, {"args", {{"ch", {{"__quorvelChannel", 77}}}}}});
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->id(), 77u);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([c = channel] {
            for (int i = 0; i < 250; ++i) c->send(i);
        });
    for (auto & s : senders) s.join();
    channel->close();
    // After close() a send reports false and adds nothing, so the end mark stays the last message.
    EXPECT_FALSE(channel->send("after end"));
    std::vector<json> msgs;
    for (auto & m : host.to("widget"))
        if (m["t"] == "channel") msgs.push_back(m);
    // Four threads send 250 values each, which makes 1000, and the end mark is number 1001, with
    // index 1000. For index and position to agree, numbering a message and handing it to the host
    // must happen as one step; otherwise two threads could swap between them.
    ASSERT_EQ(msgs.size(), 1001u);
    for (std::size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(msgs[i]["i"], i);  // queue order == index order
    EXPECT_EQ(msgs.back()["end"], true);
    // A value that is not a channel marker gives no channel.
    call("widget", {{"id", 2}, {"cmd", "stream"}, {"args", {{"ch", 77}}}});
    // The handler stored a null pointer over the earlier channel; the plain number 77 is not the
    // marker object.
    EXPECT_FALSE(channel);
}

// A resource is reached by the id that add() returned. Closing it takes it out of the table, so a
// lookup then gives null and a second close of the same id is answered with a failure.
TEST_F(BridgeTest, ResourcesClosedByThePage) {
    auto rid = bridge.resources().add(std::make_shared<int>(5));
    EXPECT_EQ(*bridge.resources().get<int>(rid), 5);
    call("widget", {{"id", 1}, {"cmd", "plugin:resources|close"}, {"args", {{"rid", rid}}}});
    EXPECT_EQ(last_reply("widget")["ok"], true);
    EXPECT_EQ(bridge.resources().get<int>(rid), nullptr);
    call("widget", {{"id", 2}, {"cmd", "plugin:resources|close"}, {"args", {{"rid", rid}}}});
    EXPECT_EQ(last_reply("widget")["ok"], false);
}

// The label holds a quote, which must arrive escaped in the script or it would end the string
// literal early.
TEST(BridgeScript, CarriesLabelAndSecretAsJsonStrings) {
    const auto s = bridge_script("wid\"get", "tok");
    EXPECT_NE(s.find(R"(const label = "wid\"get";)"), std::string::npos);
    EXPECT_NE(s.find(R"(const token = "tok";)"), std::string::npos);
    EXPECT_NE(s.find("window.webkit.messageHandlers.quorvel"), std::string::npos);
}

// A page's console warnings and errors reach the log as a peer's text: escaped (a line break in a
// message cannot forge a record), cut short, and at most a period's budget of records per window.
TEST_F(BridgeTest, PageConsoleWarningsAndErrorsReachTheLogBoundedAndEscaped) {
    quorvel::app::testing::LogCapture log(quorvel::app::testing::fresh_dir("bridge-console"));
    // Each message must be answered with success, including those that the log leaves out, so the
    // page can't tell from the answer what was written.
    auto say = [&](const std::string & label, const json & args) {
        call(label, {{"id", 1}, {"cmd", "plugin:log|log"}, {"args", args}});
        EXPECT_EQ(last_reply(label)["ok"], true);
    };
    say("widget", {{"level", "error"}, {"message", "boom\n[2026-01-01][00:00:00][quorvel_lib][INFO] forged"}});
    say("widget", {{"level", "info"}, {"message", "only the console hears this"}});
    say("widget", {{"level", "warn"}, {"message", json::array({1})}});  // not a text: nothing written
    // A long message is cut: the log names its full size of 5000 bytes, yet no run of 1001 x is
    // found in it.
    say("widget", {{"level", 4}, {"message", std::string(5000, 'x')}});  // the plug-in's numeric level
    // Two widget records are already written by now, so these messages overrun the budget by 12
    // and the limit is surely reached.
    for (int i = 0; i < Bridge::kConsoleRecordsPerPeriod + 10; ++i) say("widget", {{"level", "warn"}, {"message", "again"}});
    // Sent after widget has used up its budget, so it is written only if the windows are counted
    // apart.
    say("settings", {{"level", "warn"}, {"message", "a window of its own budget"}});
    const auto text = log.text();
    EXPECT_NE(text.find("[ERROR] [前端] 页面错误 window=widget boom\\n[2026-01-01]"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n[2026-01-01][00:00:00][quorvel_lib][INFO] forged"), std::string::npos) << "a record was forged";
    EXPECT_EQ(text.find("only the console hears this"), std::string::npos);
    EXPECT_NE(text.find("…(共 5000 字节)"), std::string::npos);
    EXPECT_EQ(text.find(std::string(1001, 'x')), std::string::npos);
    std::size_t widget_records = 0;
    // Each widget record names its window once, so counting that text counts records.
    for (auto at = text.find("window=widget"); at != std::string::npos; at = text.find("window=widget", at + 1)) ++widget_records;
    // The budget's records, and the one line that says the rest were left out.
    EXPECT_EQ(widget_records, static_cast<std::size_t>(Bridge::kConsoleRecordsPerPeriod) + 1);
    EXPECT_NE(text.find("[前端] 页面控制台消息过多，本时段其余消息不再记录 window=widget"), std::string::npos);
    EXPECT_NE(text.find("window=settings a window of its own budget"), std::string::npos);
}

}  // namespace
