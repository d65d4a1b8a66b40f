/*
 * Keeps the record of borrowed keycodes in step with the X keymap, in memory and in a JSON note. A
 * keycode enters the record through binding() before it is mapped and leaves it through cleared()
 * after it is unmapped, so an interruption in between leaves a note to recover from. One mutex
 * guards the state, and one condition variable serves both the lease waiters and the clearing
 * thread. Slow X work runs outside the mutex, except in recover().
 */
#include "platform/input/spare_keycodes.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "platform/input/x_keymap.h"
#include "text/json_limits.h"

namespace quorvel::platform::input {

namespace {

const logging::Logger spare_log{"quorvel_lib::text_output"};

// A note is a few hundred keycodes at most; anything larger is not ours.
constexpr std::uintmax_t kMaxNoteBytes = 64 * 1024;
constexpr std::size_t kMaxDisplays = 16;
// A keycode in the middle of a change may carry the symbol it had or the one it is getting.
constexpr std::size_t kSymbolsPerKey = 2;

}  // namespace

SpareKeycodes::Lease & SpareKeycodes::Lease::operator=(Lease && other) noexcept {
    if (this != &other) {
        if (owner_) owner_->release();
        // Taking the pointer out of the other lease leaves one holder, so release() runs once per
        // acquire().
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

SpareKeycodes::Lease::~Lease() {
    if (owner_) owner_->release();
}

SpareKeycodes::SpareKeycodes(std::optional<std::filesystem::path> note, std::string display)
    : note_(std::move(note)), display_(std::move(display)) {}

SpareKeycodes::~SpareKeycodes() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
    // Joined without mu_, because the thread still needs it to drain the queue and to release each
    // job's lease.
    if (clearer_.joinable()) clearer_.join();
}

void SpareKeycodes::load_locked() {
    if (loaded_ || !note_) return;
    // Set before reading, so a missing or malformed note is not tried again; it counts as empty
    // and the next write replaces it.
    loaded_ = true;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*note_, ec) || std::filesystem::file_size(*note_, ec) > kMaxNoteBytes || ec) return;
    auto text = fsutil::read_file(*note_, kMaxNoteBytes);
    if (!text) return;
    auto doc = text::parse_json_limited<nlohmann::json>(*text);
    if (!doc || !doc->is_object() || !doc->contains("displays") || !(*doc)["displays"].is_object()) return;
    for (const auto & [display, keys] : (*doc)["displays"].items()) {
        if (!keys.is_array()) continue;
        Noted noted;
        for (const auto & k : keys) {
            if (!k.is_array() || k.size() != 2 || !k[0].is_number_unsigned() || !k[1].is_array()) continue;
            const auto code = k[0].get<std::uint64_t>();
            // X keycodes lie between 8 and 255.
            if (code < 8 || code > 255) continue;
            auto & syms = noted[static_cast<unsigned>(code)];
            for (const auto & sym : k[1])
                if (sym.is_number_unsigned() && sym.get<std::uint64_t>() <= 0xffffffffu && syms.size() < kSymbolsPerKey)
                    syms.push_back(static_cast<std::uint32_t>(sym.get<std::uint64_t>()));
        }
        if (noted.empty()) continue;
        if (display == display_) left_ = std::move(noted);
        else if (others_.size() < kMaxDisplays) others_[display] = std::move(noted);
    }
}

std::expected<std::size_t, std::string> SpareKeycodes::recover() {
    std::lock_guard lock(mu_);
    if (recovered_) return 0;
    // Set before the attempt, so a failed recovery is not repeated here; put_back() takes up what
    // stays in left_.
    recovered_ = true;
    load_locked();
    if (left_.empty()) return 0;
    auto put = clear_noted(left_);
    if (!put) return put;  // still noted, for the quit or the next start
    left_.clear();
    if (*put) spare_log.info("[文本输出] 已恢复上次运行留在键盘映射中的 {} 个键位", *put);
    write_note_locked();
    return put;
}

std::optional<SpareKeycodes::Lease> SpareKeycodes::acquire() {
    std::unique_lock lock(mu_);
    // stop() wakes the waiters too, and they get nothing even if the lease is free by then.
    cv_.wait(lock, [&] { return stopped_ || !leased_; });
    if (stopped_) return std::nullopt;
    leased_ = true;
    return Lease(this);
}

void SpareKeycodes::release() {
    {
        std::lock_guard lock(mu_);
        leased_ = false;
    }
    // Wakes all, since a single wake-up could go to the clearing thread and leave a keyboard
    // waiting in acquire().
    cv_.notify_all();
}

void SpareKeycodes::binding(const std::vector<std::pair<unsigned, std::uint32_t>> & keys) {
    if (keys.empty()) return;
    std::lock_guard lock(mu_);
    // Loaded before the first write, which would otherwise drop the entries of other displays and
    // of an earlier run.
    load_locked();
    for (const auto & [code, sym] : keys) {
        auto & syms = mine_[code];
        if (std::find(syms.begin(), syms.end(), sym) != syms.end()) continue;
        syms.push_back(sym);
        // The oldest symbol goes first: a keycode bound to 0x61, 0x62 and then 0x63 is left with
        // 0x62 and 0x63.
        if (syms.size() > kSymbolsPerKey) syms.erase(syms.begin());
    }
    write_note_locked();
}

void SpareKeycodes::cleared(const std::vector<unsigned> & codes) {
    if (codes.empty()) return;
    std::lock_guard lock(mu_);
    load_locked();
    for (auto code : codes) mine_.erase(code);
    write_note_locked();
}

void SpareKeycodes::clear_later(std::vector<unsigned> codes, std::chrono::steady_clock::time_point due, Lease lease) {
    {
        std::lock_guard lock(mu_);
        // The thread starts with the first job, so a process that never defers a clear has none.
        if (!clearer_.joinable()) clearer_ = std::thread([this] { clear_loop(); });
        jobs_.push_back({std::move(codes), due, std::move(lease)});
    }
    cv_.notify_all();
}

void SpareKeycodes::clear_loop() {
    for (;;) {
        std::optional<ClearJob> job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopped, nothing left
            // A quit does not wait out the pause.
            cv_.wait_until(lock, jobs_.front().due, [&] { return stopped_; });
            // The move empties the queued job's lease. Otherwise pop_front() would call release()
            // under mu_, which locks mu_ again and deadlocks.
            job.emplace(std::move(jobs_.front()));
            jobs_.pop_front();
        }
        Noted noted;
        {
            // Copied so that the X round trips run without mu_. Codes put_back() has already
            // dropped from mine_ are skipped.
            std::lock_guard lock(mu_);
            for (auto code : job->codes)
                if (auto it = mine_.find(code); it != mine_.end()) noted.insert(*it);
        }
        // Keycodes that could not be cleared stay noted, for the quit or the next start.
        if (auto r = clear_noted(noted); !r) spare_log.warn("[文本输出] 清除临时键位失败: {}", r.error());
        else cleared(job->codes);
        job.reset();  // the lease goes after the keycodes are clear
    }
}

void SpareKeycodes::stop() {
    {
        std::lock_guard lock(mu_);
        // Nothing is joined here: the clearing thread cuts its pause short, works through the
        // remaining jobs and ends.
        stopped_ = true;
    }
    cv_.notify_all();
}

bool SpareKeycodes::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}

std::expected<std::size_t, std::string> SpareKeycodes::put_back() {
    Noted noted;
    {
        std::lock_guard lock(mu_);
        load_locked();
        noted = left_;
        // A keycode in both maps takes this run's symbols, as in write_note_locked().
        for (const auto & [code, syms] : mine_) noted[code] = syms;
    }
    if (noted.empty()) return 0;
    auto r = clear_noted(noted);
    if (!r) return r;
    std::vector<unsigned> codes;
    for (const auto & [code, syms] : noted) codes.push_back(code);
    {
        std::lock_guard lock(mu_);
        // Emptied before cleared(), which erases only from mine_ and then writes the note from
        // both maps.
        left_.clear();
    }
    cleared(codes);
    return r;
}

std::expected<std::size_t, std::string> SpareKeycodes::clear_noted(const Noted & noted) {
    if (noted.empty()) return 0;
    // Opens a connection of its own, so it can run on any thread without sharing a Display.
    Display * dpy = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
    if (!dpy) return std::unexpected(std::string("无法连接 X 服务器"));
    std::vector<std::pair<unsigned, KeySym>> clear;
    if (XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd)) {
        for (const auto & [code, syms] : noted) {
            // The Xkb macros index their tables by keycode, so one outside the server's range must
            // not reach them.
            if (static_cast<int>(code) < xkb->min_key_code || static_cast<int>(code) > xkb->max_key_code) continue;
            // A key without symbols is already clear and has no first entry to compare.
            if (XkbKeyNumGroups(xkb, code) == 0 || XkbKeyNumSyms(xkb, code) == 0) continue;
            const auto now = static_cast<std::uint32_t>(XkbKeySymsPtr(xkb, code)[0]);
            // Only the first symbol decides. With 0x61 and 0x62 noted, a key now giving 0x62 is
            // cleared, while one giving 0x63 belongs to someone else and stays.
            if (std::find(syms.begin(), syms.end(), now) != syms.end()) clear.emplace_back(code, NoSymbol);
        }
        XkbFreeKeyboard(xkb, 0, True);
    } else {
        XCloseDisplay(dpy);
        return std::unexpected(std::string("无法读取键盘映射"));
    }
    xkeymap::set_keys(dpy, clear);
    // Waits until the server has handled the change, since callers drop the note once this
    // returns.
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return clear.size();
}

void SpareKeycodes::write_note_locked() {
    if (!note_) return;
    std::error_code ec;
    // What an earlier run left and was not put back yet stays noted beside this run's.
    Noted ours = left_;
    for (const auto & [code, syms] : mine_) ours[code] = syms;
    // With nothing to note for any display, the file is removed instead of being left with an
    // empty object.
    if (ours.empty() && others_.empty()) {
        std::filesystem::remove(*note_, ec);
        return;
    }
    nlohmann::json displays = nlohmann::json::object();
    auto add = [&](const std::string & display, const Noted & noted) {
        nlohmann::json keys = nlohmann::json::array();
        // Each key becomes a pair, so keycode 200 with symbol 0x61 is written as [200,[97]], the
        // shape load_locked() expects.
        for (const auto & [code, syms] : noted) keys.push_back(nlohmann::json::array({code, syms}));
        displays[display] = std::move(keys);
    };
    for (const auto & [display, noted] : others_) add(display, noted);
    if (!ours.empty()) add(display_, ours);
    // Written beside the note and then renamed over it, so an interrupted write leaves the
    // previous note whole. A failure is only logged, and typing goes on.
    const auto tmp = note_->string() + ".tmp";
    if (auto w = fsutil::write_file(tmp, nlohmann::json{{"displays", displays}}.dump()); !w) {
        spare_log.warn("[文本输出] 记录临时键位失败: {}", w.error().description);
        return;
    }
    std::filesystem::rename(tmp, *note_, ec);
    if (ec) spare_log.warn("[文本输出] 记录临时键位失败: {}", ec.message());
}

}  // namespace quorvel::platform::input
