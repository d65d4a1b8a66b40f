/*
 * Records what is typed, pressed and pasted in a shared log, so callers can be exercised without
 * an X server. The log also scripts the failures: a non-empty failure text there is returned as
 * the error and nothing is recorded. Keyboards made by one factory share the log, so a typing
 * limit set there runs down across all of them.
 */
#include "platform/input/synthetic_keyboard.h"

#include "text/utf8.h"

namespace quorvel::platform::input {

namespace {

class FakeKeyboard final : public SyntheticKeyboard {
public:
    explicit FakeKeyboard(std::shared_ptr<FakeKeyboardLog> log) : log_(std::move(log)) {}
    std::expected<void, std::string> can_type(std::string_view) override {
        if (!log_->refuse_typing.empty()) return std::unexpected(log_->refuse_typing);
        return {};
    }
    std::expected<void, std::string> type_text(std::string_view text) override {
        if (!log_->fail_type.empty()) return std::unexpected(log_->fail_type);
        if (auto & left = log_->typing_stops_after) {
            // The limit counts decoded characters, not bytes, so a cut never splits a UTF-8
            // sequence.
            const auto chars = text::to_u32(text);
            // A text of exactly the remaining length still goes through. With 3 left, "hello"
            // records "type:hel", reports 3 delivered and leaves 0; the next non-empty text
            // records nothing and reports 0.
            if (chars.size() > *left) {
                std::string typed;
                for (std::size_t i = 0; i < *left; ++i) text::append_utf8(typed, chars[i]);
                if (!typed.empty()) log_->record("type:" + typed);
                partial_ = PartialDelivery{log_->typing_stops_because, *left};
                *left = 0;
                return std::unexpected(std::string("输入已中断"));
            }
            *left -= chars.size();
        }
        log_->record("type:" + std::string(text));
        return {};
    }
    std::expected<void, std::string> press_key(Key key) override {
        if (!log_->fail_key.empty()) return std::unexpected(log_->fail_key);
        log_->record(key == Key::Tab ? "key:Tab" : "key:Return");
        return {};
    }
    std::expected<PasteTarget, std::string> paste_target() override { return log_->target; }
    std::expected<void, std::string> paste(const PasteTarget & target) override {
        if (!log_->fail_paste.empty()) return std::unexpected(log_->fail_paste);
        log_->record(target.chord == PasteChord::CtrlV ? std::string("paste") : "paste:" + std::string(chord_name(target.chord)));
        return {};
    }
    std::optional<PartialDelivery> partial_delivery() const override { return partial_; }

private:
    std::shared_ptr<FakeKeyboardLog> log_;
    std::optional<PartialDelivery> partial_;
};

}  // namespace

KeyboardFactory FakeKeyboardLog::factory() {
    // The lambda keeps the log alive. The log must already be owned by a shared_ptr, or
    // shared_from_this throws.
    return [self = shared_from_this()]() -> std::expected<std::unique_ptr<SyntheticKeyboard>, std::string> {
        if (!self->fail_create.empty()) return std::unexpected(self->fail_create);
        return std::make_unique<FakeKeyboard>(self);
    };
}

}  // namespace quorvel::platform::input
