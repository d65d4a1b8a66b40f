/*
 * Converts hotwords into the id matrix and row lengths fed to a recognition model. `create` loads
 * two lookup tables from the model directory, token to id and English word to pieces, and both are
 * only read afterwards. `process` turns each Chinese character into one id and each stretch of
 * Latin letters into the ids of its pieces, then lays the rows out in one flat, fixed-width array
 * closed by an end row.
 */
#include "transcribe/postprocess/hotword_processor.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "text/json_limits.h"
#include "text/utf8.h"
#include "transcribe/postprocess/hotword_list.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger hotword_processor_log{"quorvel_lib::transcribe::hotword_processor"};

// Covers two blocks of the basic plane only. Ideographs above 0xFFFF fail the test and are skipped
// by `process`.
bool is_ideograph(char32_t c) { return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF); }
bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Lowers code point by code point, independent of the locale. Dictionary keys and looked-up words
// both go through it, which makes the match ignore case.
std::string to_lower(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) text::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(text::next_code_point(s, i)))));
    return out;
}

std::string join_ids(const std::vector<std::int32_t> & ids) {
    std::string s = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
    return s + "]";
}

}  // namespace

// A token's id is its position in the array, so ["x", "a", "b"] gives b the id 2. A token listed
// twice keeps its later position. Any element that is not a string fails the whole list, because
// skipping it would shift the ids after it.
std::expected<std::unordered_map<std::string, std::int32_t>, std::string> parse_token_list(std::string_view json_text) {
    std::unordered_map<std::string, std::int32_t> vocab;
    auto parsed = text::parse_json_limited<nlohmann::json>(json_text);
    if (!parsed) return std::unexpected(parsed.error());
    try {
        const auto & j = *parsed;
        if (!j.is_array()) return std::unexpected(std::string("invalid type: ") + j.type_name() + ", expected a sequence");
        std::int32_t i = 0;
        for (const auto & t : j) {
            if (!t.is_string()) return std::unexpected(std::string("invalid type: ") + t.type_name() + ", expected a string");
            vocab[t.get<std::string>()] = i++;
        }
    } catch (const nlohmann::json::exception & e) {
        return std::unexpected(std::string(e.what()));
    }
    return vocab;
}

std::expected<HotwordProcessor, std::string> HotwordProcessor::create(const std::filesystem::path & model_dir) {
    hotword_processor_log.info("初始化热词处理器");
    auto tokens = fsutil::read_utf8_file(model_dir / "tokens.json");
    if (!tokens) return std::unexpected("读取 tokens.json 失败: " + tokens.error().description);
    auto vocab = parse_token_list(*tokens);
    if (!vocab) return std::unexpected("解析 tokens.json 失败: " + vocab.error());
    hotword_processor_log.debug("加载词表完成，共 {} 个 token", vocab->size());

    auto seg = fsutil::read_utf8_file(model_dir / "seg_dict");
    if (!seg) return std::unexpected("读取 seg_dict 失败: " + seg.error().description);
    std::unordered_map<std::string, std::string> dict;
    // Takes the first two tab-separated fields: "AI\ta i\tx" stores "a i" under "ai", and the
    // third field is ignored. Lines without a tab are skipped, and a later line for the same word
    // replaces the earlier one.
    for (const auto & line : split_hotword_lines(*seg)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const auto second_end = line.find('\t', tab + 1);
        dict[to_lower(line.substr(0, tab))] = line.substr(tab + 1, second_end == std::string::npos ? std::string::npos : second_end - tab - 1);
    }
    hotword_processor_log.debug("加载 seg_dict 完成，共 {} 个词条", dict.size());
    return HotwordProcessor(std::move(*vocab), std::move(dict));
}

HotwordProcessor::HotwordProcessor(std::unordered_map<std::string, std::int32_t> vocabulary,
                                   std::unordered_map<std::string, std::string> seg_dict)
    : vocab_(std::move(vocabulary)), seg_dict_(std::move(seg_dict)) {}

std::int32_t HotwordProcessor::char_id(char32_t c) const {
    std::string s;
    text::append_utf8(s, c);
    auto it = vocab_.find(s);
    return it == vocab_.end() ? kFallbackId : it->second;
}

// Looks the lowercased word up in the dictionary and maps each of its pieces to an id; a word not
// found there is spelled letter by letter. A piece or letter the vocabulary lacks becomes the
// fallback id instead of being dropped, so the number of ids still matches the number of pieces.
std::vector<std::int32_t> HotwordProcessor::english_word_to_ids(std::string_view word) const {
    const auto key = to_lower(word);
    std::vector<std::int32_t> ids;
    if (auto it = seg_dict_.find(key); it != seg_dict_.end()) {
        const std::string & pieces = it->second;
        std::size_t i = 0;
        while (i < pieces.size()) {
            // pieces are separated by white space
            std::size_t start = i;
            // `k` probes one code point ahead and `start` follows only if that was white space, so
            // the position always rests on a code point boundary. The second loop finds the end of
            // the piece in the same way.
            while (start < pieces.size()) {
                std::size_t k = start;
                if (!text::is_white_space(text::next_code_point(pieces, k))) break;
                start = k;
            }
            std::size_t end = start;
            while (end < pieces.size()) {
                std::size_t k = end;
                if (text::is_white_space(text::next_code_point(pieces, k))) break;
                end = k;
            }
            // False only when nothing but white space was left; `end` then equals the size and the
            // outer loop stops.
            if (end > start) {
                auto v = vocab_.find(pieces.substr(start, end - start));
                ids.push_back(v == vocab_.end() ? kFallbackId : v->second);
            }
            i = end;
        }
        return ids;
    }
    hotword_processor_log.write(logging::Level::Trace, fmt::format("英文热词 '{}' 不在 seg_dict 中，按字符处理", word));
    for (std::size_t i = 0; i < key.size();) ids.push_back(char_id(text::next_code_point(key, i)));
    return ids;
}

HotwordTensors HotwordProcessor::process(const std::vector<std::string> & hotwords) const {
    std::vector<std::vector<std::int32_t>> rows;
    // The limit applies to the input list before blank or unusable entries are passed over, so
    // those use up places too.
    const auto take = std::min(kMaxHotwords, hotwords.size());
    for (std::size_t h = 0; h < take; ++h) {
        const auto word = text::trim(hotwords[h]);
        if (word.empty()) continue;
        const auto chars = text::to_u32(word);
        std::vector<std::int32_t> ids;
        bool all_ideographs = true;
        for (char32_t c : chars) all_ideographs = all_ideographs && is_ideograph(c);
        if (all_ideographs) {
            for (char32_t c : chars) ids.push_back(char_id(c));
        } else {
            std::string english;
            // Emits the letters collected so far. It has to run before each ideograph to keep the
            // ids in reading order, and once after the loop for a word that ends in letters.
            auto flush = [&] {
                if (english.empty()) return;
                auto e = english_word_to_ids(english);
                ids.insert(ids.end(), e.begin(), e.end());
                english.clear();
            };
            // For 用GPT4o吧 this gives the id of 用, then the ids for "gpto" looked up as one word,
            // since the 4 is skipped without a break, then the id of 吧.
            for (char32_t c : chars) {
                if (is_ideograph(c)) {
                    flush();
                    ids.push_back(char_id(c));
                } else if (is_ascii_letter(c)) {
                    english += static_cast<char>(c);
                }  // anything else is skipped and does not split the English word
            }
            flush();
        }
        // An entry with neither ideographs nor ASCII letters, such as "123", yields no ids and
        // gets no row. Row numbers therefore need not match positions in the input.
        if (!ids.empty()) rows.push_back(std::move(ids));
    }

    HotwordTensors out;
    // One row more than there are usable hotwords, for the end row. Even an empty list gives a
    // matrix of one row.
    out.rows = rows.size() + 1;
    // Stored row by row: id c of row r sits at r * kMaxLen + c. Shorter rows keep zeros as
    // padding.
    out.ids.assign(out.rows * kMaxLen, 0);
    out.lengths.reserve(out.rows);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto n = rows[r].size();
        // Ids beyond kMaxLen are cut off so that a long entry cannot run into the next row.
        std::copy_n(rows[r].begin(), std::min(n, kMaxLen), out.ids.begin() + static_cast<std::ptrdiff_t>(r * kMaxLen));
        // The stored length is one less than the number of ids: three ids give 2, a single id
        // gives 0.
        out.lengths.push_back(static_cast<std::int32_t>(n > 0 ? n - 1 : 0));
    }
    // The end row holds a single id in its first column, so its length of 0 follows the same rule
    // as the other rows.
    out.ids[rows.size() * kMaxLen] = kEndRowId;
    out.lengths.push_back(0);
    // Added after the matrix is filled, only so that the trace output below lists the end row too.
    rows.push_back({kEndRowId});
    for (std::size_t r = 0; r < rows.size(); ++r)
        hotword_processor_log.write(logging::Level::Trace, fmt::format("热词 {}: ids={}, len={}", r, join_ids(rows[r]), out.lengths[r]));
    hotword_processor_log.write(logging::Level::Trace, fmt::format("热词处理完成: {} 个热词, 矩阵形状 ({}, {})", out.rows - 1, out.rows, kMaxLen));
    return out;
}

}  // namespace quorvel::transcribe
