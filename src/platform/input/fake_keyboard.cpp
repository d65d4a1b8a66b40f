#include "platform/input/synthetic_keyboard.h"

namespace quorvel::platform::input {

namespace {

class FakeKeyboard final : public SyntheticKeyboard {
public:
    explicit FakeKeyboard(std::shared_ptr<FakeKeyboardLog> log) : log_(std::move(log)) {}
    std::expected<void, std::string> type_text(std::string_view text) override {
        if (!log_->fail_type.empty()) return std::unexpected(log_->fail_type);
        log_->record("type:" + std::string(text));
        return {};
    }
    std::expected<void, std::string> press_key(Key key) override {
        if (!log_->fail_key.empty()) return std::unexpected(log_->fail_key);
        log_->record(key == Key::Tab ? "key:Tab" : "key:Return");
        return {};
    }
    std::expected<void, std::string> paste() override {
        if (!log_->fail_paste.empty()) return std::unexpected(log_->fail_paste);
        log_->record("paste");
        return {};
    }

private:
    std::shared_ptr<FakeKeyboardLog> log_;
};

}  // namespace

KeyboardFactory FakeKeyboardLog::factory() {
    return [self = shared_from_this()]() -> std::expected<std::unique_ptr<SyntheticKeyboard>, std::string> {
        if (!self->fail_create.empty()) return std::unexpected(self->fail_create);
        return std::make_unique<FakeKeyboard>(self);
    };
}

}  // namespace quorvel::platform::input
