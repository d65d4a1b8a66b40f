/*
 * Puts a text into the focused window, either by typing it as key events or by writing it to the
 * clipboard and sending a paste chord. Typing is tried first unless a setting forces the clipboard
 * or the text has a line break, and the paste follows only if typing failed without a partial
 * delivery. The paste path saves the old content, writes and confirms the text, sends the chord,
 * waits for the target to take it and restores later. One pending restore with a sequence number
 * is shared, so a newer output makes an older delayed restore give up.
 */
#include "text_output/text_output.h"

#include <exception>

#include <fmt/format.h>

#include "logging/log.h"
#include "text/utf8.h"

namespace quorvel::text_output {

namespace {

const logging::Logger log{"quorvel_lib::text_output"};

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, std::string>;
using platform::input::PasteChord;
using platform::input::PasteTarget;
using platform::shell::Selection;

// Scalar values for valid UTF-8, otherwise bytes: the cut-off sequence 0xE2 0x82 counts as 2.
std::size_t chars_of(std::string_view s) { return text::is_valid_utf8(s) ? text::char_count(s) : s.size(); }

// The failure of a text that stopped half-way, with the count that surely reached the window.
DirectInputError partial_failure(platform::input::PartialDelivery::Why why, std::size_t delivered, std::size_t total) {
    using Why = platform::input::PartialDelivery::Why;
    // Serves FocusLost and any value the switch does not list.
    const char * what = "输入过程中焦点窗口已关闭或切换";
    switch (why) {
    case Why::FocusLost: break;
    case Why::KeysHeld: what = "输入过程中按键长时间未松开"; break;
    case Why::KeyPressed: what = "输入过程中有按键被按下"; break;
    case Why::Unconfirmed: what = "焦点窗口没有确认收到按键"; break;
    case Why::Stopped: what = "应用正在退出"; break;
    }
    // The true marks the failure as partial, which keeps output_text_to_cursor from pasting the
    // text again.
    return DirectInputError{fmt::format("{}，已确认输入 {}/{} 个字符", what, delivered, total), true};
}

// Types a segment; a failure says how many of its characters reached the window when it stopped.
std::expected<void, DirectInputError> flush_text_segment(platform::input::SyntheticKeyboard & keyboard, std::string & segment,
                                                         std::size_t & delivered, std::size_t total) {
    // A leading tab, a trailing tab or two tabs in a row leave an empty run, which sends nothing.
    if (segment.empty()) return {};
    // Taken out by exchange, so the caller's segment is empty for the next run whatever happens
    // below.
    const auto text = std::exchange(segment, {});
    // On failure the keyboard is asked first whether part of this segment went out. Its count is
    // added to the finished segments: 5 characters before and 2 of this one are reported as 7.
    if (auto r = keyboard.type_text(text); !r) {
        if (auto partial = keyboard.partial_delivery()) return std::unexpected(partial_failure(partial->why, delivered + partial->delivered, total));
        // Nothing of this segment went out, but the ones before it did: pasting would repeat them.
        if (delivered > 0) return std::unexpected(DirectInputError{fmt::format("整段文本注入失败: {}，已确认输入 {}/{} 个字符", r.error(), delivered, total), true});
        // Nothing at all was delivered, so this is not partial and the caller may still paste.
        return std::unexpected(DirectInputError{"整段文本注入失败: " + r.error()});
    }
    delivered += chars_of(text);
    return {};
}

const char * selection_name(Selection s) { return s == Selection::Primary ? "PRIMARY" : "CLIPBOARD"; }

}  // namespace

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

OutputPlan plan_output(std::string_view text, bool keep_output_in_clipboard) {
    OutputPlan plan{std::string(text), false, keep_output_in_clipboard};
    // The two-byte break is tested first so that it comes off whole. Only one trailing break is
    // removed: "a\n\n" leaves "a\n" as text and asks for one Enter.
    if (plan.text.ends_with("\r\n")) {
        plan.text.resize(plan.text.size() - 2);
        plan.send_enter = true;
    } else if (!plan.text.empty() && (plan.text.back() == '\n' || plan.text.back() == '\r')) {
        plan.text.pop_back();
        plan.send_enter = true;
    }
    return plan;
}

std::expected<void, DirectInputError> simulate_direct_text_input(const platform::input::KeyboardFactory & keyboard,
                                                                 std::string_view text, bool send_enter) {
    auto kb = keyboard();
    if (!kb) return std::unexpected(DirectInputError{"创建键盘模拟器失败: " + kb.error()});
    const std::size_t total = chars_of(text);
    std::size_t delivered = 0;
    std::string segment;
    // Control characters are single bytes in UTF-8, so a byte walk sees every one of them.
    for (char c : text) {
        // The whole text is scanned before the first key goes out, so a refusal here leaves the
        // window untouched and the paste path open.
        if (c == '\0') return std::unexpected(DirectInputError{"文本包含 null 字符，无法直接注入"});
        if (c == '\n' || c == '\r') return std::unexpected(DirectInputError{"文本包含换行，需回退到复制粘贴输入"});
    }
    // Known before anything is typed: a text this keyboard cannot type whole is pasted instead.
    if (auto r = (*kb)->can_type(text); !r) return std::unexpected(DirectInputError{"无法直接输入: " + r.error()});
    for (char c : text) {
        // A tab is sent as a real key press between typed runs: "a\tb" types a, presses Tab, then
        // types b. The run collected so far must be flushed first to keep that order.
        if (c == '\t') {
            if (auto r = flush_text_segment(**kb, segment, delivered, total); !r) return r;
            if (auto r = (*kb)->press_key(platform::input::Key::Tab); !r) {
                // The Tab in doubt is not counted; the message reports only the characters before
                // it.
                if (auto partial = (*kb)->partial_delivery()) return std::unexpected(partial_failure(partial->why, delivered, total));
                if (delivered > 0)
                    return std::unexpected(DirectInputError{fmt::format("发送 Tab 失败: {}，已确认输入 {}/{} 个字符", r.error(), delivered, total), true});
                return std::unexpected(DirectInputError{"发送 Tab 失败: " + r.error()});
            }
            // The Tab is one character of total, so it is counted here and not by
            // flush_text_segment.
            ++delivered;
            continue;
        }
        segment.push_back(c);
    }
    if (auto r = flush_text_segment(**kb, segment, delivered, total); !r) return r;
    if (send_enter) {
        // Partial as soon as any character was typed, since a paste would repeat it; with nothing
        // typed the fallback stays open.
        if (auto r = (*kb)->press_key(platform::input::Key::Return); !r)
            return std::unexpected(DirectInputError{"发送末尾 Enter 失败: " + r.error(), delivered > 0});
    }
    return {};
}

// Held by shared_ptr, so that pool jobs and the detached restore can keep it alive through
// shared_from_this. pending_mu guards pending and nothing else; sequence is atomic and needs no
// lock.
struct TextOutput::State : std::enable_shared_from_this<TextOutput::State> {
    explicit State(TextOutputDeps d) : deps(std::move(d)) {}

    TextOutputDeps deps;
    mutable std::mutex pending_mu;
    // The session whose restore may still run, with the content from before the first of several
    // overlapping pastes.
    std::optional<ClipboardRestoreSession> pending;  // output_text unused here: saved + seq
    std::atomic<std::uint64_t> sequence{0};

    // Runs a clipboard or keyboard job on the blocking pool; the clipboard waits for the main thread.
    template <class F> asio::awaitable<std::invoke_result_t<F &>> blocking(F fn) {
        using R = std::invoke_result_t<F &>;
        // A std::exception thrown by the job or while running it becomes an error value, so
        // callers check a single result. R must therefore be a std::expected whose error can be
        // built from a C string.
        try {
            co_return co_await deps.runtime.run_blocking(std::move(fn));
        } catch (const std::exception & e) {
            co_return R(std::unexpect, e.what());
        }
    }

    // An unset callback counts as off, here and in the next method.
    bool should_force_clipboard_input() const { return deps.force_clipboard_input && deps.force_clipboard_input(); }
    bool should_keep_output_in_clipboard() const { return deps.keep_output_in_clipboard && deps.keep_output_in_clipboard(); }

    // A delayed restore that is already waiting then finds itself outdated and leaves the
    // clipboard alone.
    void cancel_pending_clipboard_restore() {
        std::lock_guard lock(pending_mu);
        pending.reset();
    }
    // Clears only its own session; a newer one that took over pending in the meantime stays in
    // place.
    void finish_clipboard_restore_session(std::uint64_t seq) {
        std::lock_guard lock(pending_mu);
        if (pending && pending->seq == seq) pending.reset();
    }
    // Also false once the session was cancelled or finished, not only when a newer one replaced
    // it.
    bool is_latest(std::uint64_t seq) const {
        std::lock_guard lock(pending_mu);
        return pending && pending->seq == seq;
    }

    // Blocking. Every target where the clipboard can keep them; else its text, or its image.
    ClipboardContent save_content(Selection selection) {
        ClipboardContent saved;
        if (deps.clipboard.keeps_targets()) {
            auto snap = deps.clipboard.save(selection, deps.timings.save_limit);
            if (!snap) {
                // Kept apart from an empty clipboard: restoring Unsaved leaves our text in place,
                // while restoring Empty clears the selection.
                saved.kind = ClipboardContent::Kind::Unsaved;
                log.warn("[剪贴板] 无法完整保存 {} 的内容，粘贴后不恢复: {}", selection_name(selection), snap.error());
            } else if (snap->targets.empty()) {
                log.debug("[剪贴板] 剪贴板为空或不支持的格式");
            } else {
                saved.kind = ClipboardContent::Kind::Targets;
                log.debug("[剪贴板] 保存 {} 内容，{} 种格式，共 {} 字节", selection_name(selection), snap->targets.size(), snap->bytes());
                // Moved only after the log line above has read its size.
                saved.targets = std::move(*snap);
            }
            return saved;
        }
        if (selection == Selection::Primary) return saved;  // nothing of PRIMARY can be kept here
        // Text is asked for before an image, so content offered in both forms is kept as text
        // alone.
        if (auto t = deps.clipboard.read_text()) {
            saved.kind = ClipboardContent::Kind::Text;
            saved.text = std::move(*t);
            log.debug("[剪贴板] 保存文本内容，长度={}", saved.text.size());
        } else if (auto img = deps.clipboard.read_image()) {
            saved.kind = ClipboardContent::Kind::Image;
            saved.image = std::move(*img);
            log.debug("[剪贴板] 保存图片内容，尺寸={}x{}", saved.image.width, saved.image.height);
        } else {
            log.debug("[剪贴板] 剪贴板为空或不支持的格式");
        }
        return saved;
    }

    // Blocking (reads the clipboard under the pending lock when nothing is pending).
    ClipboardRestoreSession begin_clipboard_restore_session(const std::string & output_text, bool with_primary) {
        ClipboardContent saved;
        std::optional<ClipboardContent> saved_primary;
        {
            std::lock_guard lock(pending_mu);
            // With X on the clipboard and outputs A and B close together, B's session inherits X.
            // A's delayed restore then finds a newer seq and stops, and B's puts X back.
            if (pending) {
                // The content from before the earlier paste, not that paste's output.
                saved = pending->saved;
                saved_primary = pending->saved_primary;
            } else {
                saved = save_content(Selection::Clipboard);
            }
            // Checked separately because the inherited session may have begun without PRIMARY,
            // whose content must then be saved now.
            if (with_primary && !saved_primary) saved_primary = save_content(Selection::Primary);
        }
        // fetch_add returns the old value, so the first session gets 1.
        const auto seq = sequence.fetch_add(1) + 1;
        {
            std::lock_guard lock(pending_mu);
            // The pending entry leaves output_text empty; the returned session carries it for the
            // comparison before the restore. The contents are copied here because the return below
            // moves them out.
            pending = ClipboardRestoreSession{{}, saved, saved_primary, seq};
        }
        return {output_text, std::move(saved), std::move(saved_primary), seq};
    }

    // Blocking.
    void restore_clipboard(const ClipboardContent & saved, Selection selection = Selection::Clipboard) {
        // Failures end in a log line and are not returned, so the callers finish the session
        // either way.
        switch (saved.kind) {
        // Text and Image go to the clipboard whatever selection says; save_content produces these
        // kinds for Selection::Clipboard only.
        case ClipboardContent::Kind::Text:
            if (auto r = deps.clipboard.write_text(saved.text); !r) log.warn("[剪贴板] 恢复文本失败: {}", r.error());
            else log.debug("[剪贴板] 文本已恢复");
            break;
        case ClipboardContent::Kind::Image:
            if (auto r = deps.clipboard.write_image(saved.image); !r) log.warn("[剪贴板] 恢复图片失败: {}", r.error());
            else log.debug("[剪贴板] 图片已恢复");
            break;
        case ClipboardContent::Kind::Targets:
            if (auto r = deps.clipboard.restore(selection, saved.targets); !r)
                log.warn("[剪贴板] 恢复 {} 内容失败: {}", selection_name(selection), r.error());
            else log.debug("[剪贴板] {} 内容已恢复，{} 种格式", selection_name(selection), saved.targets.targets.size());
            break;
        case ClipboardContent::Kind::Unsaved:
            log.info("[剪贴板] 原 {} 内容未能完整保存，保留本次输出文本", selection_name(selection));
            break;
        case ClipboardContent::Kind::Empty:
            // PRIMARY is emptied by restoring a snapshot without targets, while the clipboard has
            // a clear call of its own.
            if (selection == Selection::Primary) {
                if (auto r = deps.clipboard.restore(selection, {}); !r) log.warn("[剪贴板] 清空 PRIMARY 失败: {}", r.error());
            } else if (auto r = deps.clipboard.clear(); !r) {
                log.warn("[剪贴板] 清空剪贴板失败: {}", r.error());
            } else {
                log.debug("[剪贴板] 剪贴板已清空");
            }
            break;
        }
    }

    // Blocking: puts the saved content back only while the selection still holds our output.
    void restore_clipboard_after_paste_if_needed(const ClipboardRestoreSession & session) {
        // Something else may have been copied during the delay, and restoring over it would lose
        // it. A clipboard that cannot be read is left alone too.
        auto now = deps.clipboard.read_text();
        if (!now) log.warn("[剪贴板] 恢复前读取剪贴板失败，跳过恢复原剪贴板");
        else if (*now != session.output_text) log.debug("[剪贴板] 当前剪贴板已变化，跳过恢复原剪贴板");
        else restore_clipboard(session.saved);
        // PRIMARY is judged by itself, so a changed clipboard does not stop its restore.
        if (!session.saved_primary) return;
        // PRIMARY changes whenever the user selects text: only our own output is replaced.
        if (auto primary = deps.clipboard.read_primary_text(); primary && *primary == session.output_text)
            restore_clipboard(*session.saved_primary, Selection::Primary);
    }

    // Serves a failed write as well as a failed confirmation. Unlike the restore after a paste, it
    // does not compare the clipboard with the output first.
    asio::awaitable<void> restore_clipboard_after_failed_write_if_needed(std::optional<ClipboardRestoreSession> session, bool keep) {
        if (keep) {
            log.debug("[剪贴板] 保留输出模式下写入确认失败，不恢复原剪贴板");
            co_return;
        }
        if (!session) co_return;
        auto restore = [self = shared_from_this(), saved = session->saved, primary = session->saved_primary]() -> Outcome {
            self->restore_clipboard(saved);
            if (primary) self->restore_clipboard(*primary, Selection::Primary);
            return {};
        };
        (void)co_await blocking(std::move(restore));
        // Finished even if the restore failed, so that the next output does not inherit this
        // session's old content.
        finish_clipboard_restore_session(session->seq);
    }

    // Detached, so the caller gets its result without waiting out the restore delay.
    void schedule_clipboard_restore_after_paste(ClipboardRestoreSession session) {
        deps.runtime.spawn_detached(delayed_restore(shared_from_this(), std::move(session)));
    }

    // Static with self as a parameter, so the coroutine frame owns the state; a member coroutine
    // would hold only a bare this pointer.
    static asio::awaitable<void> delayed_restore(std::shared_ptr<State> self, ClipboardRestoreSession session) {
        // When set, restore_wait replaces the timed sleep and decides when the restore goes on.
        if (self->deps.restore_wait) co_await self->deps.restore_wait(self->deps.timings.restore_delay);
        else co_await runtime::sleep_for(self->deps.timings.restore_delay);
        // Tested after the wait, because a newer output or a cancel during it makes this session
        // stale.
        if (!self->is_latest(session.seq)) {
            log.debug("[剪贴板] 已有更新的输出任务，跳过本次延迟恢复");
            co_return;
        }
        auto restore = [self, session]() -> Outcome {
            self->restore_clipboard_after_paste_if_needed(session);
            return {};
        };
        (void)co_await self->blocking(std::move(restore));
        self->finish_clipboard_restore_session(session.seq);
    }

    asio::awaitable<std::expected<void, DirectInputError>> output_text_via_direct_input(std::string text, bool send_enter) {
        auto job = [factory = deps.keyboard, text = std::move(text), send_enter]() -> std::expected<void, DirectInputError> {
            try {
                return simulate_direct_text_input(factory, text, send_enter);
            } catch (const std::exception & e) {
                return std::unexpected(DirectInputError{fmt::format("direct input 时发生 panic: {}", e.what())});
            } catch (...) {
                return std::unexpected(DirectInputError{"direct input 时发生 panic: 未知的 panic 错误"});
            }
        };
        try {
            co_return co_await deps.runtime.run_blocking(std::move(job));
        } catch (const std::exception & e) {
            co_return std::unexpected(DirectInputError{fmt::format("direct input 任务失败: {}", e.what())});
        }
    }

    asio::awaitable<void> persist_output_to_clipboard_if_needed(const OutputPlan & plan) {
        // Direct typing does not touch the clipboard, so keeping the output there takes a write of
        // its own.
        if (!plan.keep_output_in_clipboard) co_return;
        if (plan.text.empty()) {
            log.debug("[剪贴板] 输出文本为空，跳过保留到剪贴板");
            co_return;
        }
        // Otherwise the delayed restore of an earlier paste of the same text would take this write
        // for its own output and replace it.
        cancel_pending_clipboard_restore();
        auto write = [self = shared_from_this(), text = plan.text]() { return self->deps.clipboard.write_text(text); };
        if (auto r = co_await blocking(std::move(write)); !r) log.warn("[剪贴板] 保留输出文本到剪贴板失败: {}", r.error());
        else log.debug("[剪贴板] 已保留本次输出文本到剪贴板");
    }

    // Whether the focused window's client asked for the text after `before` requests; true when the
    // clipboard cannot tell.
    asio::awaitable<bool> wait_until_taken(const PasteTarget & target, std::optional<std::uint64_t> before) {
        if (!before || target.window == 0) co_return true;
        const auto deadline = Clock::now() + deps.timings.take_limit;
        for (;;) {
            // A higher count than before the chord is the sign: from 4 requests, a reading of 5
            // ends the wait. The count is read before the deadline is tested, so even a zero limit
            // gets one look.
            if (auto now = deps.clipboard.requests_from(target.window); now && *now > *before) co_return true;
            if (Clock::now() >= deadline) co_return false;
            co_await runtime::sleep_for(deps.timings.take_interval);
        }
    }

    asio::awaitable<Outcome> output_text_via_clipboard_paste(OutputPlan plan) {
        log.info("[文本输出] 使用剪贴板粘贴回退链路输出文本");
        const bool keep = plan.keep_output_in_clipboard;

        // Which window takes the paste, and with which chord.
        auto find = [factory = deps.keyboard]() -> std::expected<PasteTarget, std::string> {
            auto kb = factory();
            if (!kb) return std::unexpected(kb.error());
            return (*kb)->paste_target();
        };
        // A failed lookup does not stop the output; the target then keeps its default values.
        PasteTarget target;
        if (auto t = co_await blocking(std::move(find)); t) target = *t;
        else log.warn("[文本输出] 无法确定焦点窗口，使用 Ctrl+V: {}", t.error());
        // xterm and its kin paste PRIMARY on Shift+Insert (or, set up so, the clipboard).
        const bool primary = target.chord == PasteChord::ShiftInsert;

        // Empty when the output is to stay on the clipboard, which the later steps read as no
        // restore to do.
        std::optional<ClipboardRestoreSession> session;
        if (keep) {
            cancel_pending_clipboard_restore();
        } else {
            std::optional<ClipboardRestoreSession> begun;
            // begun may be captured by reference because the coroutine awaits the job before using
            // it. If the job fails, begun stays empty and the paste goes on without a restore.
            auto begin = [self = shared_from_this(), text = plan.text, primary, &begun]() -> Outcome {
                begun = self->begin_clipboard_restore_session(text, primary);
                return {};
            };
            (void)co_await blocking(std::move(begin));
            session = std::move(begun);
        }

        // PRIMARY is written only for Shift+Insert, so other chords leave the user's selection
        // alone. A failed clipboard write returns before PRIMARY is touched.
        auto write = [self = shared_from_this(), text = plan.text, primary]() -> Outcome {
            if (auto r = self->deps.clipboard.write_text(text); !r) return r;
            if (primary) return self->deps.clipboard.write_primary_text(text);
            return {};
        };
        if (auto w = co_await blocking(std::move(write)); !w) {
            auto message = "写入剪贴板失败: " + w.error();
            log.error("[文本输出] {}", message);
            co_await restore_clipboard_after_failed_write_if_needed(std::move(session), keep);
            co_return std::unexpected(std::move(message));
        }

        // The text is read back until it matches, so the chord is not sent while the clipboard
        // still holds something else. Reading comes before the deadline test, so there is at least
        // one try.
        const auto deadline = Clock::now() + deps.timings.confirm_limit;
        for (;;) {
            auto read = [self = shared_from_this()]() { return self->deps.clipboard.read_text(); };
            auto current = co_await blocking(std::move(read));
            if (current && *current == plan.text) {
                log.debug("[剪贴板] 写入确认成功，长度={}", plan.text.size());
                break;
            }
            if (current) log.debug("[剪贴板] 写入确认未匹配，当前长度={}，期望长度={}", current->size(), plan.text.size());
            else log.debug("[剪贴板] 写入确认读取失败: {}", current.error());
            if (Clock::now() >= deadline) {
                co_await restore_clipboard_after_failed_write_if_needed(std::move(session), keep);
                co_return std::unexpected(std::string("写入剪贴板后确认失败"));
            }
            co_await runtime::sleep_for(deps.timings.confirm_interval);
        }

        log.debug("[文本输出] 文本已写入并确认，准备发送粘贴快捷键 {}", platform::input::chord_name(target.chord));
        // Taken after the confirmation and before the chord, so that only requests made from here
        // on count as the paste being taken.
        const auto before = deps.clipboard.requests_from(target.window);
        // The keyboard checks the focus again right before the chord: one chosen for a window that
        // lost the focus meanwhile is not sent to the next one.
        auto paste = [factory = deps.keyboard, target]() -> Outcome {
            auto kb = factory();
            if (!kb) return std::unexpected(kb.error());
            return (*kb)->paste(target);
        };
        if (auto p = co_await blocking(std::move(paste)); !p) {
            // Restoring now would throw away the only copy of the text the user did not get.
            if (session) finish_clipboard_restore_session(session->seq);
            auto message = fmt::format("发送粘贴快捷键失败: {}，文本已保留在剪贴板", p.error());
            log.error("[文本输出] {}", message);
            co_return std::unexpected(std::move(message));
        }
        log.debug("[文本输出] 粘贴快捷键已发送");
        if (!co_await wait_until_taken(target, before)) {
            // As after a failed chord, the session is dropped without restoring, so the user can
            // still paste the text by hand.
            if (session) finish_clipboard_restore_session(session->seq);
            auto message = fmt::format("粘贴未被目标窗口接收（{} 毫秒内没有读取剪贴板），文本已保留在剪贴板",
                                       deps.timings.take_limit.count());
            log.error("[文本输出] {}", message);
            co_return std::unexpected(std::move(message));
        }
        if (!session) log.debug("[剪贴板] 已保留本次输出文本（根据设置不恢复原剪贴板）");
        else schedule_clipboard_restore_after_paste(std::move(*session));
        log.info("[文本输出] 文本输出完成（剪贴板回退）");
        co_return Outcome{};
    }

    asio::awaitable<void> send_trailing_enter(bool after_paste) {
        // The chord only starts the paste and the target inserts the text in its own time; without
        // the pause the Enter could act before the text is there.
        if (after_paste) co_await runtime::sleep_for(deps.timings.enter_after_paste);
        auto enter = [factory = deps.keyboard]() -> Outcome {
            auto kb = factory();
            if (!kb) return std::unexpected(kb.error());
            return (*kb)->press_key(platform::input::Key::Return);
        };
        // A failed Enter is logged and does not turn the output into a failure.
        if (auto r = co_await blocking(std::move(enter)); !r) log.warn("[文本输出] 发送末尾 Enter 失败: {}", r.error());
        else log.debug("[文本输出] 已发送末尾 Enter");
    }

    asio::awaitable<Outcome> output_text_to_cursor(std::string text) {
        if (text.empty()) {
            log.debug("[文本输出] 文本为空，跳过输出");
            co_return Outcome{};
        }
        log.info("[文本输出] 准备输出文本，长度={} 字符", chars_of(text));
        // Taken from the whole text, before plan_output strips the trailing break, so "a\n" also
        // goes to the paste path and gets its Enter after the paste.
        const bool newline = has_line_break(text);
        // Both settings are read once, here and in the next line, so a change during the output
        // does not mix two modes.
        const bool force = should_force_clipboard_input();
        auto plan = plan_output(text, should_keep_output_in_clipboard());
        if (plan.send_enter) log.info("[文本输出] 检测到末尾回车，将在文本输出后发送真实 Enter");

        if (force) {
            log.info("[文本输出] 已开启“使用复制粘贴输入”，跳过 direct input");
        } else if (newline) {
            log.info("[文本输出] 检测到文本包含换行，将使用剪贴板粘贴链路");
        } else {
            log.info("[文本输出] 尝试使用 direct Unicode 注入输出文本");
            auto r = co_await output_text_via_direct_input(plan.text, plan.send_enter);
            if (r) {
                co_await persist_output_to_clipboard_if_needed(plan);
                log.info("[文本输出] 文本输出完成（direct input）");
                co_return Outcome{};
            }
            if (r.error().partial) {
                // Pasting now would put the whole text again into whatever has the focus now.
                log.error("[文本输出] {}", r.error().text);
                co_return std::unexpected(r.error().text);
            }
            log.warn("[文本输出] Direct input 失败，回退到剪贴板粘贴: {}", r.error().text);
        }
        // A text that was only a line break pastes nothing and sends only the Enter key.
        if (!plan.text.empty()) {
            // plan is copied in because its text and send_enter are needed below. A failed paste
            // returns here, so no Enter follows a text that did not arrive.
            if (auto r = co_await output_text_via_clipboard_paste(plan); !r) co_return r;
        }
        // The pause is asked for only if something was pasted; "\n" alone sends its Enter at once.
        if (plan.send_enter) co_await send_trailing_enter(!plan.text.empty());
        co_return Outcome{};
    }
};

TextOutput::TextOutput(TextOutputDeps deps) : st_(std::make_shared<State>(std::move(deps))) {}
TextOutput::~TextOutput() = default;

asio::awaitable<std::expected<void, std::string>> TextOutput::output_text_to_cursor(std::string text) {
    auto st = st_;  // the state outlives this object while a call or a restore runs
    co_return co_await st->output_text_to_cursor(std::move(text));
}

bool TextOutput::is_latest_clipboard_restore_session(std::uint64_t seq) const { return st_->is_latest(seq); }

std::optional<std::uint64_t> TextOutput::pending_restore_seq() const {
    // One lock covers the test and the read, since another thread could reset pending between
    // them.
    std::lock_guard lock(st_->pending_mu);
    if (!st_->pending) return std::nullopt;
    return st_->pending->seq;
}

}  // namespace quorvel::text_output
