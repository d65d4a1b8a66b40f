#pragma once
// The one owner of the spare keycodes (keys without symbols) that typing borrows on this X display.
//
// One keyboard sends keys at a time: it holds a lease from its first key until the keycodes it
// bound are clear again. Before a keycode gets a symbol it is noted in a small file (per display,
// the symbols each keycode may carry now), and the note goes once the keycode is clear. A run that
// ended without clearing them (killed, or past its quit limit) leaves the note, and the next start
// puts back each noted keycode that still carries a noted symbol; a keycode the user's layout took
// since keeps what it has. The note only has to outlive this process, not the machine (after a
// crash the X session is gone too), so it is written without a flush.
//
// At quit, stop() makes every keyboard end its typing at its next step (the text fails with the
// count that went out), and put_back() clears whatever is still bound.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::platform::input {

class SpareKeycodes {
public:
    // `note`: the state file (none: nothing is noted or recovered). `display`: the X display the
    // keyboards type on ($DISPLAY), the note's key.
    SpareKeycodes(std::optional<std::filesystem::path> note, std::string display);
    // Clears what is still waiting to be cleared (without its pause) and ends the clearing thread.
    ~SpareKeycodes();
    SpareKeycodes(const SpareKeycodes &) = delete;
    SpareKeycodes & operator=(const SpareKeycodes &) = delete;

    // Puts back what an earlier run noted on this display and left. The first call does the work
    // (blocking); later ones return 0 at once. The number of keycodes put back.
    std::expected<std::size_t, std::string> recover();

    // The right to send keys; released when it goes.
    class Lease {
    public:
        Lease(Lease && other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Lease & operator=(Lease && other) noexcept;
        ~Lease();

    private:
        friend class SpareKeycodes;
        explicit Lease(SpareKeycodes * owner) : owner_(owner) {}
        SpareKeycodes * owner_;
    };
    // Waits until no other keyboard holds the lease; none once stop() was called.
    std::optional<Lease> acquire();

    // Before the server gets them: these keycodes are about to carry these symbols.
    void binding(const std::vector<std::pair<unsigned, std::uint32_t>> & keys);
    // These keycodes carry no symbols again.
    void cleared(const std::vector<unsigned> & codes);
    // Clears `codes` at `due` on a thread of the owner's (a window that answers no ping needs time to
    // handle the last keys), then lets the lease go: the typing that bound them returns at once.
    void clear_later(std::vector<unsigned> codes, std::chrono::steady_clock::time_point due, Lease lease);

    void stop();
    bool stopped() const;
    // Clears every keycode this process still has noted (blocking; at quit, after stop()). The number
    // cleared.
    std::expected<std::size_t, std::string> put_back();

private:
    using Noted = std::map<unsigned, std::vector<std::uint32_t>>;  // keycode -> symbols it may carry
    struct ClearJob {
        std::vector<unsigned> codes;
        std::chrono::steady_clock::time_point due;
        Lease lease;
    };
    void release();
    // Reads the note once: the other displays' entries and what an earlier run left on this one.
    void load_locked();
    void write_note_locked();
    // Clears the keycodes of `noted` that still carry one of their symbols; the number cleared.
    std::expected<std::size_t, std::string> clear_noted(const Noted & noted);
    void clear_loop();

    const std::optional<std::filesystem::path> note_;
    const std::string display_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    bool leased_ = false;
    bool recovered_ = false;
    bool loaded_ = false;
    Noted left_;                          // this display's keycodes an earlier run left bound
    Noted mine_;                          // this display's keycodes bound now
    std::map<std::string, Noted> others_;  // other displays' notes, kept as they were
    std::deque<ClearJob> jobs_;
    std::thread clearer_;
};

}  // namespace quorvel::platform::input
