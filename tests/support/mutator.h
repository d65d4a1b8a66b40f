#pragma once
// Seeded mutations of a sound file for the fuzz smoke tests: the same seed gives the same inputs, so a
// failure names its seed and iteration and can be replayed alone.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace test {

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    // One to four edits of `in`: bit flips, boundary bytes and words (counts, lengths, extents and
    // types are where readers go wrong), cuts, repeated stretches and bracket runs.
    std::string mutate(std::string in) {
        const int edits = 1 + static_cast<int>(pick(4));
        for (int i = 0; i < edits && !in.empty(); ++i) edit(in);
        return in;
    }

    std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

private:
    void edit(std::string & s) {
        const std::size_t at = pick(s.size());
        switch (pick(7)) {
        case 0: s[at] = static_cast<char>(s[at] ^ (1 << pick(8))); break;
        case 1: {
            static constexpr unsigned char bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xff, '[', '{', '"', '\\'};
            s[at] = static_cast<char>(bytes[pick(sizeof bytes)]);
            break;
        }
        case 2:
        case 3: {
            static constexpr std::uint64_t words[] = {0,          1,          2,          4,
                                                      13,         43,         0x7fffffff, 0x80000000,
                                                      0xffffffff, 1ull << 32, 1ull << 40, 0x7fffffffffffffff,
                                                      ~0ull};
            const std::uint64_t w = words[pick(std::size(words))];
            const std::size_t width = pick(2) ? 8 : 4;
            if (at + width <= s.size()) std::memcpy(s.data() + at, &w, width);
            break;
        }
        case 4: s.resize(at); break;
        case 5: {
            const std::size_t len = 1 + pick(std::min<std::size_t>(64, s.size() - at));
            s.insert(at, s.substr(at, len));
            break;
        }
        default: s.insert(at, std::string(1 + pick(400), pick(2) ? '[' : '{')); break;
        }
    }

    std::mt19937_64 rng_;
};

}  // namespace test
