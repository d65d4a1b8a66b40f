/*
 * Replaces real shortcut registration and audio capture with in-memory state. Both fakes hold a
 * reference to a Journal that the test owns, so it must outlive them, and their entries land in it
 * in the order they happened. Presses enter through press(), which runs the registered handler on
 * the calling thread, while handlers reach the session through the callbacks that control() hands
 * out. The settings `refused` and `start_takes` are plain members, so a test sets them before
 * starting work that reads them.
 */
#pragma once
// Stand-ins for the template-shortcut tests: a global-shortcut registry and a dictation session that
// write what happens to them into one shared journal, so a test can check the order of events.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "hotkey/hotkey_binding.h"
#include "platform/shell/shell_api.h"
#include "prompt_template/template_handlers.h"
#include "runtime/runtime.h"

namespace ai_test {

class Journal {
public:
    // Locked because coroutines on runtime threads add entries while the test thread takes them.
    void add(std::string e) {
        std::lock_guard l(mu_);
        events_.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard l(mu_);
        // The exchange leaves an empty list behind, so each take() sees only what happened since
        // the last one; tests also call it to discard setup events.
        return std::exchange(events_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> events_;
};

// Journals "register <text>" / "unregister <text>" with the canonical text the test registered.
class FakeShortcutRegistry final : public quorvel::platform::shell::GlobalShortcuts {
public:
    explicit FakeShortcutRegistry(Journal & j) : journal_(j) {}
    using Accelerator = quorvel::platform::shell::Accelerator;
    using Handler = std::function<void(quorvel::platform::shell::ShortcutState)>;

    quorvel::platform::shell::Result<void> register_shortcut(const Accelerator & a, Handler h) override {
        std::lock_guard l(mu_);
        // An existing registration is reported before the refused list is looked at. Both failures
        // return ahead of the journal entry, so only successful registrations are recorded.
        if (find(a) != items_.end()) return std::unexpected(std::string("已注册"));
        if (std::find(refused.begin(), refused.end(), a) != refused.end()) return std::unexpected(std::string("被其他程序占用"));
        items_.emplace_back(a, std::move(h));
        journal_.add("register " + name(a));
        return {};
    }
    quorvel::platform::shell::Result<void> unregister(const Accelerator & a) override {
        std::lock_guard l(mu_);
        auto it = find(a);
        if (it == items_.end()) return std::unexpected(std::string("未注册"));
        items_.erase(it);
        journal_.add("unregister " + name(a));
        return {};
    }
    void unregister_all() override {
        std::lock_guard l(mu_);
        items_.clear();
        // Writes one entry however many shortcuts were held, even for none.
        journal_.add("unregister all");
    }
    bool is_registered(const Accelerator & a) const override {
        std::lock_guard l(mu_);
        return std::any_of(items_.begin(), items_.end(), [&](const auto & i) { return i.first == a; });
    }
    bool is_registered(const std::string & text) const { return is_registered(quorvel::hotkey::parse_hotkey(text).value()); }
    // Calls the handler as the plug-in would.
    bool press(const std::string & text, quorvel::platform::shell::ShortcutState s) {
        // The handler is copied out and called after the lock is released: it may register or
        // unregister in turn, and mu_ is not recursive.
        Handler h;
        {
            std::lock_guard l(mu_);
            auto it = find(quorvel::hotkey::parse_hotkey(text).value());
            if (it == items_.end()) return false;
            h = it->second;
        }
        h(s);
        return true;
    }
    std::vector<Accelerator> refused;

private:
    // Turns an accelerator back into text by parsing each known spelling and comparing. One that
    // is not in the list is journaled as "?", so a test with a new shortcut must add its text
    // here.
    static std::string name(const Accelerator & a) {
        for (const char * t : {"shift+control+KeyK", "alt+KeyB", "alt+KeyT", "alt+KeyQ", "super+KeyJ"})
            if (quorvel::hotkey::parse_hotkey(t).value() == a) return t;
        return "?";
    }
    std::vector<std::pair<Accelerator, Handler>>::iterator find(const Accelerator & a) {
        return std::find_if(items_.begin(), items_.end(), [&](const auto & i) { return i.first == a; });
    }
    std::vector<std::pair<Accelerator, Handler>>::const_iterator find(const Accelerator & a) const {
        return std::find_if(items_.begin(), items_.end(), [&](const auto & i) { return i.first == a; });
    }
    Journal & journal_;
    mutable std::mutex mu_;
    std::vector<std::pair<Accelerator, Handler>> items_;
};

// The dictation session as the handlers see it: journals "start <template>/<shortcut>" and
// "stop <template>/<shortcut>".
class FakeRecording {
public:
    explicit FakeRecording(Journal & j) : journal_(j) {}
    std::atomic<bool> recording{false};
    // Read after the entry is written, so a refused start still leaves its "start" entry but never
    // sets `recording`.
    std::atomic<bool> refuse{false};
    std::chrono::milliseconds start_takes{0};

    quorvel::prompt_template::TemplateRecording control() {
        // The callbacks capture `this`, so the fake must outlive whatever keeps the returned
        // object.
        return {
            .is_recording = [this] { return recording.load(); },
            .start_recording = [this](quorvel::recording::RecordingContext c) { return start(std::move(c)); },
            .stop_recording = [this](quorvel::recording::RecordingContext c) { return stop(std::move(c)); },
        };
    }

private:
    static std::string describe(const quorvel::recording::RecordingContext & c) {
        return c.template_id.value_or("-") + "/" + c.shortcut.value_or("-");
    }
    // Takes the context by value because the coroutine can suspend in the sleep. Until the sleep
    // ends nothing is journaled and `recording` stays false.
    asio::awaitable<std::expected<void, quorvel::error::CommandError>> start(quorvel::recording::RecordingContext c) {
        if (start_takes.count() > 0) co_await quorvel::runtime::sleep_for(start_takes);
        journal_.add("start " + describe(c));
        if (refuse)
            co_return std::unexpected(quorvel::error::CommandError::make(4101, "error.microphone.unavailable", "麦克风不可用"));
        recording = true;
        co_return std::expected<void, quorvel::error::CommandError>{};
    }
    asio::awaitable<void> stop(quorvel::recording::RecordingContext c) {
        // Journaled whether or not a recording is running, so an unwanted stop shows up in a test.
        journal_.add("stop " + describe(c));
        recording = false;
        co_return;
    }
    Journal & journal_;
};

}  // namespace ai_test
