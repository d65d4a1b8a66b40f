/*
 * Works on a transcript decoded once into code points. Removal only sets flags beside the
 * characters, so indexes stay valid through all passes, and the text is put together at the end
 * from what is still unflagged. Hesitation runs go first, then an opening run of 啊, then doubled
 * phrases. This order matters: taking out 嗯 can uncover an 啊 as the new opening, or bring two
 * halves of a doubled phrase together, as in 那个嗯那个.
 */
#include "transcribe/postprocess/filler_filter.h"

#include <optional>
#include <vector>

#include "text/utf8.h"

namespace quorvel::transcribe {
namespace {

constexpr char32_t kEn = 0x55EF;   // 嗯
constexpr char32_t kE = 0x5443;    // 呃
constexpr char32_t kA = 0x554A;    // 啊

bool is_mark(char32_t c) {
    switch (c) {
    case '!': case ',': case '.': case ':': case ';': case '?':
    case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F: case 0x3001: case 0x3002:
        return true;
    default:
        return false;
    }
}

// Ranks sentence enders over colons and semicolons, and those over commas. The default also covers
// characters that are no marks at all, so test with is_mark before comparing.
int strength(char32_t c) {
    switch (c) {
    case 0x3002: case 0xFF01: case 0xFF1F: case '!': case '.': case '?': return 3;
    case 0xFF1A: case 0xFF1B: case ':': case ';': return 2;
    default: return 1;
    }
}

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// 那个, 就是, 然后 and 这个, each as its two code points.
constexpr char32_t kDoubled[][2] = {{0x90A3, 0x4E2A}, {0x5C31, 0x662F}, {0x7136, 0x540E}, {0x8FD9, 0x4E2A}};

// The three containers have one entry per code point and must keep the same length.
// `insert_space[i]` asks for a space in front of position i, whether or not the character there is
// removed.
struct Filter {
    std::u32string chars;
    std::vector<bool> removed;
    std::vector<bool> insert_space;

    explicit Filter(std::string_view text) {
        chars = text::to_u32(text);
        removed.assign(chars.size(), false);
        insert_space.assign(chars.size(), false);
    }

    bool blank(std::size_t i) const { return text::is_white_space(chars[i]); }

    // Returns indexes into `chars`, not characters. The list is a snapshot and does not follow
    // later removals.
    std::vector<std::size_t> visible() const {
        std::vector<std::size_t> v;
        for (std::size_t i = 0; i < chars.size(); ++i)
            if (!removed[i] && !blank(i)) v.push_back(i);
        return v;
    }

    std::optional<std::size_t> prev_kept(std::size_t start, bool skip_blank) const {
        for (std::size_t i = start; i-- > 0;)
            if (!removed[i] && !(skip_blank && blank(i))) return i;
        return std::nullopt;
    }
    std::optional<std::size_t> next_kept(std::size_t end, bool skip_blank) const {
        for (std::size_t i = end + 1; i < chars.size(); ++i)
            if (!removed[i] && !(skip_blank && blank(i))) return i;
        return std::nullopt;
    }

    // Flags start to end inclusive, blanks in between too, then repairs the spacing at the seam.
    // "ok 嗯 go" has a blank on both sides and loses the second, giving "ok go"; "ok嗯go" has none
    // and gets a space. A blank left at the very start or end of the text goes as well.
    void remove_span(std::size_t start, std::size_t end) {
        const auto prev = prev_kept(start, false);
        const auto next = next_kept(end, false);
        for (std::size_t i = start; i <= end; ++i) removed[i] = true;
        if (prev && blank(*prev)) {
            if (next && blank(*next))
                removed[*next] = true;
            else if (!next)
                removed[*prev] = true;
        } else if (!prev) {
            if (next && blank(*next)) removed[*next] = true;
        } else if (is_ascii_alnum(chars[*prev]) && next && is_ascii_alnum(chars[*next])) {
            insert_space[start] = true;  // keep two ASCII words apart
        }
    }

    // Removes a hesitation run and then settles the marks around it, looking past blanks. With
    // nothing before the run, the mark after it goes too. Between two marks the stronger stays,
    // and on a tie the earlier: "好，嗯。" becomes "好。", while "好。嗯，" keeps its 。. After an ordinary
    // word the following mark is left alone.
    void remove_run(std::size_t start, std::size_t end) {
        const auto prev2 = prev_kept(start, true);
        const auto next2 = next_kept(end, true);
        remove_span(start, end);
        if (!next2 || !is_mark(chars[*next2])) return;
        if (!prev2) {
            remove_span(*next2, *next2);
            return;
        }
        if (!is_mark(chars[*prev2])) return;
        if (strength(chars[*prev2]) < strength(chars[*next2]))
            remove_span(*prev2, *prev2);
        else
            remove_span(*next2, *next2);
    }

    std::string output() const {
        std::string out;
        for (std::size_t i = 0; i < chars.size(); ++i) {
            // Tested apart from `removed`, because the space is requested at the first position of
            // a removed span.
            if (insert_space[i]) out += ' ';
            if (!removed[i]) text::append_utf8(out, chars[i]);
        }
        return out;
    }
};

// A transcript that is nothing but 嗯 (with marks and blanks) keeps one 嗯 and its final mark.
std::optional<std::string> lone_en(std::string_view text) {
    const auto cs = text::to_u32(text);
    std::size_t k = 0;
    while (k < cs.size() && (text::is_white_space(cs[k]) || is_mark(cs[k]))) ++k;
    if (k == cs.size() || cs[k] != kEn) return std::nullopt;
    for (std::size_t j = k + 1; j < cs.size(); ++j)
        if (!text::is_white_space(cs[j]) && !is_mark(cs[j]) && cs[j] != kEn) return std::nullopt;
    std::string out;
    text::append_utf8(out, kEn);
    // Walks back over trailing blanks to the last visible character and keeps it only if it is a
    // mark: "嗯嗯 。 " gives "嗯。".
    for (std::size_t j = cs.size(); j-- > 0;) {
        if (text::is_white_space(cs[j])) continue;
        if (is_mark(cs[j])) text::append_utf8(out, cs[j]);
        break;
    }
    return out;
}

}  // namespace

std::string filter_filler_words(std::string_view text, bool at_start) {
    // Has to come before the filter, which would reduce "嗯。" to an empty string: the run goes, and
    // with nothing before it so does the mark.
    if (at_start)
        if (auto lone = lone_en(text)) return *lone;

    Filter f(text);

    // One snapshot is enough for this loop: besides the run itself, remove_run takes out only
    // marks and blanks, never a hesitation still to be visited.
    const auto vis = f.visible();
    for (std::size_t i = 0; i < vis.size();) {
        const char32_t c = f.chars[vis[i]];
        if (c != kEn && c != kE) {
            ++i;
            continue;
        }
        // Blanks are not in the list, so "嗯 呃" counts as one run; a mark between the two ends it.
        std::size_t j = i;
        while (j + 1 < vis.size() && (f.chars[vis[j + 1]] == kEn || f.chars[vis[j + 1]] == kE)) ++j;
        f.remove_run(vis[i], vis[j]);
        i = j + 1;
    }

    // An 啊 later in the text may carry meaning and is kept. The visible list is taken anew because
    // the loop above may have changed what comes first.
    if (at_start) {
        const auto v = f.visible();
        std::size_t k = 0;
        while (k < v.size() && f.chars[v[k]] == kA) ++k;
        if (k > 0) f.remove_run(v[0], v[k - 1]);
    }

    // Each round drops the second copy of one doubled phrase and rescans, so 那个那个那个 shrinks to a
    // single 那个 in two rounds. Blanks between the copies do not prevent a match, but a mark does:
    // "那个，那个" stays as it is.
    for (;;) {
        const auto v = f.visible();
        if (v.size() < 4) break;
        bool found = false;
        for (std::size_t k = 0; k + 3 < v.size() && !found; ++k) {
            for (const auto & d : kDoubled) {
                if (f.chars[v[k]] == d[0] && f.chars[v[k + 1]] == d[1] && f.chars[v[k + 2]] == d[0] && f.chars[v[k + 3]] == d[1]) {
                    f.remove_span(v[k + 2], v[k + 3]);
                    found = true;
                    break;
                }
            }
        }
        if (!found) break;
    }
    return f.output();
}

}  // namespace quorvel::transcribe
