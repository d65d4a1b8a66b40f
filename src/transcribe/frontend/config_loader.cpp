/*
 * Turns YAML text into typed settings, reporting the first problem found as text. The text is
 * loaded into a node tree, `Mapping` indexes the keys of one level, and the read_* functions check
 * one value each and convert it. Failures travel up as std::expected through QUORVEL_TRY, carrying
 * the dotted path of the value and, where known, its line and column. Exceptions from yaml-cpp are
 * caught in the parsers and become the same kind of error. `load_config` adds file reading,
 * message prefixes and logging around `parse_config`.
 */
#include "transcribe/frontend/config_loader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "logging/log.h"
#include "fsutil/file_io.h"
#include "text/utf8.h"
#include "transcribe/frontend/frontend_limits.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger & config_loader_log() {
    static const logging::Logger l{"quorvel_lib::transcribe::config_loader"};
    return l;
}

using Fail = std::unexpected<std::string>;

// Joins a parent path and a key for error texts: "model_conf" and "predictor_bias" give
// "model_conf.predictor_bias", while a top-level key stands alone without a leading dot.
std::string where(const std::string & path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// yaml-cpp counts lines and columns from 0, hence the + 1. A node without a position adds nothing
// to the message.
std::string mark(const YAML::Node & n) {
    const auto m = n.Mark();
    if (m.is_null()) return {};
    return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

// A plain (unquoted, untagged) scalar: the only kind that may be read as a number.
bool is_plain_scalar(const YAML::Node & n) { return n.IsScalar() && n.Tag() == "?"; }

// The known keys of one mapping; duplicates of any key are refused.
class Mapping {
public:
    // Collects every scalar key, including those no reader asks for, so a doubled unknown key
    // fails as well. An empty `path` stands for the top level and is shown as "document". A null
    // section, such as a key with nothing after it, is not a map and is refused here.
    static std::expected<Mapping, std::string> of(const YAML::Node & node, std::string path) {
        if (!node.IsMap())
            return Fail(fmt::format("{}: invalid type, expected a mapping{}", path.empty() ? "document" : path, mark(node)));
        Mapping m;
        m.path_ = std::move(path);
        for (auto it = node.begin(); it != node.end(); ++it) {
            const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
            if (!it->first.IsScalar()) continue;  // complex keys never name a field
            if (!m.entries_.emplace(key, it->second).second)
                return Fail(fmt::format("{}: duplicate field `{}`{}", m.path_.empty() ? "document" : m.path_, key,
                                        mark(it->first)));
        }
        return m;
    }

    // The pointer refers into entries_, so it is valid only while this Mapping lives. A key
    // present with a null value is still found; callers decide what null means.
    const YAML::Node * find(std::string_view key) const {
        auto it = entries_.find(std::string(key));
        return it == entries_.end() ? nullptr : &it->second;
    }
    std::string at(std::string_view key) const { return where(path_, key); }
    std::string missing(std::string_view key) const {
        return fmt::format("{}missing field `{}`", path_.empty() ? "" : path_ + ": ", key);
    }

private:
    std::string path_;
    std::map<std::string, YAML::Node> entries_;
};

std::string invalid(const std::string & at, const YAML::Node & n, std::string_view expected) {
    const std::string shown = n.IsScalar() ? fmt::format("\"{}\"", n.Scalar())
                              : n.IsNull() ? "null"
                              : n.IsSequence() ? "a sequence"
                                               : "a mapping";
    return fmt::format("{}: invalid value {}, expected {}{}", at, shown, expected, mark(n));
}

// YAML 1.2 core integers: decimal with an optional sign, 0x hexadecimal, 0o octal.
std::optional<std::pair<bool, std::uint64_t>> parse_int_text(std::string_view s) {
    // The result is a sign flag and a magnitude, so each caller can apply its own range: "-5"
    // gives (true, 5) and "0x1F" gives (false, 31).
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        // A minus is refused before a hexadecimal or octal prefix, while a plus is let through:
        // "+0x10" is 16.
        if (neg) return std::nullopt;
        base = s[1] == 'x' ? 16 : 8;
        s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // from_chars stops at the first character that is no digit of the base, so "12abc" and "1.5"
    // end early and are refused. This test can precede the range test because on overflow the
    // pointer still moves past all the digits.
    if (p != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return std::make_pair(neg, std::numeric_limits<std::uint64_t>::max());
    if (ec != std::errc()) return std::nullopt;
    return std::make_pair(neg, v);
}

template <class T> std::expected<T, std::string> read_unsigned(const YAML::Node & n, const std::string & at) {
    constexpr auto what = sizeof(T) == 4 ? "an unsigned 32-bit integer" : "an unsigned integer";
    if (!is_plain_scalar(n)) return Fail(invalid(at, n, what));
    auto v = parse_int_text(n.Scalar());
    // A negative sign is tolerated on zero alone: "-0" reads as 0 and "-1" is refused. For a
    // 32-bit field 4294967295 still fits and 4294967296 does not.
    if (!v || (v->first && v->second != 0) || v->second > std::numeric_limits<T>::max()) return Fail(invalid(at, n, what));
    return static_cast<T>(v->second);
}

// An unsigned value inside the front end's limits (frontend_limits.h): everything the filter bank
// and LFR size is a product of these, so a value beyond them is refused like any out-of-range number.
template <class T>
std::expected<T, std::string> read_bounded(const YAML::Node & n, const std::string & at, T lo, T hi) {
    // Text that is no unsigned integer keeps the error of `read_unsigned`; only a value that was
    // read but lies outside lo..hi, both ends included, gets the message naming the range.
    auto v = read_unsigned<T>(n, at);
    if (v && (*v < lo || *v > hi)) return Fail(invalid(at, n, fmt::format("an integer from {} to {}", lo, hi)));
    return v;
}

std::expected<std::int32_t, std::string> read_i32(const YAML::Node & n, const std::string & at) {
    constexpr auto what = "a signed 32-bit integer";
    if (!is_plain_scalar(n)) return Fail(invalid(at, n, what));
    auto v = parse_int_text(n.Scalar());
    if (!v) return Fail(invalid(at, n, what));
    // The negative side reaches one further: magnitude 2147483648 is accepted with a minus and
    // refused without. The negation below runs in 64 bits because that magnitude does not fit a
    // positive int32.
    const auto limit = v->first ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    if (v->second > limit) return Fail(invalid(at, n, what));
    return v->first ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v->second))
                    : static_cast<std::int32_t>(v->second);
}

std::expected<float, std::string> read_f32(const YAML::Node & n, const std::string & at) {
    constexpr auto what = "a 32-bit float";
    if (!is_plain_scalar(n)) return Fail(invalid(at, n, what));
    const std::string & s = n.Scalar();
    // The patterns decide what counts as a number, since strtod by itself also takes forms such as
    // "inf" or "0x1p3". ".5", "5." and "1e-3" match; a decimal integer matches too, so "010" is
    // 10. Being static, they are compiled once.
    static const std::regex number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    static const std::regex inf(R"([-+]?\.(inf|Inf|INF))");
    static const std::regex nan(R"(\.(nan|NaN|NAN))");
    if (std::regex_match(s, inf)) return s[0] == '-' ? -std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::infinity();
    if (std::regex_match(s, nan)) return std::numeric_limits<float>::quiet_NaN();
    if (std::regex_match(s, number)) return static_cast<float>(std::strtod(s.c_str(), nullptr));
    // Decimal integers were taken above, so what succeeds here has a prefix: "0x10" gives 16 and
    // "0o10" gives 8.
    if (auto v = parse_int_text(s)) {  // 0x / 0o integers are numbers too
        const auto mag = static_cast<float>(v->second);
        return v->first ? -mag : mag;
    }
    return Fail(invalid(at, n, what));
}

std::expected<std::string, std::string> read_text(const YAML::Node & n, const std::string & at) {
    // Any scalar will do, quoted or not, so an unquoted 5 reads as the text "5". An empty value is
    // a null node in yaml-cpp, not a scalar, and is refused.
    if (!n.IsScalar()) return Fail(invalid(at, n, "a string"));
    return n.Scalar();
}

template <class T, class F>
std::expected<std::optional<T>, std::string> optional_field(const Mapping & m, std::string_view key, F read) {
    // An absent key and a null value both give an empty optional without an error; anything else
    // must satisfy `read`, whose message is passed on unchanged.
    const auto * n = m.find(key);
    if (!n || n->IsNull()) return std::optional<T>{};
    auto v = read(*n, m.at(key));
    if (!v) return Fail(v.error());
    return std::optional<T>(std::move(*v));
}

// Evaluates `expr` once and leaves `var` as the std::expected itself, so the value is reached with
// *var. It expands to two statements that declare a name and may return, so it needs a braced
// block, inside a function or lambda whose error type is std::string.
#define QUORVEL_TRY(var, expr)                  \
    auto var = (expr);                          \
    if (!var) return Fail(std::move(var).error())

std::expected<FrontendConfig, std::string> read_frontend(const YAML::Node & node) {
    QUORVEL_TRY(m, Mapping::of(node, "frontend_conf"));
    FrontendConfig c;
    // Required keys are checked in declaration order so the first missing one is reported.
    for (const char * key : {"fs", "window", "n_mels", "frame_length", "frame_shift", "lfr_m", "lfr_n"})
        if (!m->find(key)) return Fail(m->missing(key));

    // The type is spelled out in the read_bounded calls because deduction would fail where the
    // literal 1 is an int and the upper limit has another type. Every required key was found
    // above, so dereferencing `find` is valid.
    QUORVEL_TRY(fs, read_bounded<std::uint32_t>(*m->find("fs"), m->at("fs"), kMinSampleRate, kMaxSampleRate));
    QUORVEL_TRY(window, read_text(*m->find("window"), m->at("window")));
    QUORVEL_TRY(n_mels, read_bounded<std::size_t>(*m->find("n_mels"), m->at("n_mels"), 1, kMaxMels));
    // Read and kept only: the filter bank's frames are always 25 ms every 10 ms.
    QUORVEL_TRY(frame_length, read_unsigned<std::uint32_t>(*m->find("frame_length"), m->at("frame_length")));
    QUORVEL_TRY(frame_shift, read_unsigned<std::uint32_t>(*m->find("frame_shift"), m->at("frame_shift")));
    QUORVEL_TRY(lfr_m, read_bounded<std::size_t>(*m->find("lfr_m"), m->at("lfr_m"), 1, kMaxLfrM));
    QUORVEL_TRY(lfr_n, read_bounded<std::size_t>(*m->find("lfr_n"), m->at("lfr_n"), 1, kMaxLfrN));
    c.fs = *fs;
    c.window = *window;
    c.n_mels = *n_mels;
    c.frame_length = *frame_length;
    c.frame_shift = *frame_shift;
    c.lfr_m = *lfr_m;
    c.lfr_n = *lfr_n;
    // Without the key the default of 1.0 from FrontendConfig stays. A null value is not treated as
    // absent here: it reaches `read_f32` and is an error.
    if (const auto * d = m->find("dither")) {
        QUORVEL_TRY(dither, read_f32(*d, m->at("dither")));
        c.dither = *dither;
    }
    return c;
}

// All fields are optional, so an empty mapping `{}` is accepted and leaves each of them unset.
std::expected<ModelConfig, std::string> read_model(const YAML::Node & node) {
    QUORVEL_TRY(m, Mapping::of(node, "model_conf"));
    ModelConfig c;
    QUORVEL_TRY(bias, optional_field<std::int32_t>(*m, "predictor_bias", read_i32));
    QUORVEL_TRY(sil_num, optional_field<std::size_t>(*m, "silence_pdf_num", read_unsigned<std::size_t>));
    QUORVEL_TRY(ids, optional_field<std::vector<std::size_t>>(
                         *m, "sil_pdf_ids",
                         [](const YAML::Node & n, const std::string & at) -> std::expected<std::vector<std::size_t>, std::string> {
                             // An empty sequence gives a present but empty vector, which differs
                             // from an absent key. A bad element is reported with its index, as in
                             // model_conf.sil_pdf_ids[2].
                             if (!n.IsSequence()) return Fail(invalid(at, n, "a sequence"));
                             std::vector<std::size_t> out;
                             for (std::size_t i = 0; i < n.size(); ++i) {
                                 QUORVEL_TRY(v, read_unsigned<std::size_t>(n[i], fmt::format("{}[{}]", at, i)));
                                 out.push_back(*v);
                             }
                             return out;
                         }));
    QUORVEL_TRY(thres, optional_field<float>(*m, "speech_noise_thres", read_f32));
    QUORVEL_TRY(ratio, optional_field<float>(*m, "speech_2_noise_ratio", read_f32));
    c.predictor_bias = *bias;
    c.silence_pdf_num = *sil_num;
    c.sil_pdf_ids = std::move(*ids);
    c.speech_noise_thres = *thres;
    c.speech_2_noise_ratio = *ratio;
    return c;
}

std::expected<YAML::Node, std::string> load_yaml(std::string_view text) {
    try {
        // yaml-cpp throws on malformed text; catching it here makes a syntax error an ordinary
        // error string.
        return YAML::Load(std::string(text));
    } catch (const std::exception & e) {
        return Fail(e.what());
    }
}

}  // namespace

std::expected<Config, std::string> parse_config(std::string_view yaml) {
    try {
        QUORVEL_TRY(root, load_yaml(yaml));
        // Empty text loads as a null node, so it fails here as "document: invalid type, expected a
        // mapping".
        QUORVEL_TRY(m, Mapping::of(*root, ""));
        // Both sections are looked for before either is read, so a missing model_conf is reported
        // even when frontend_conf holds a bad value.
        for (const char * key : {"frontend_conf", "model_conf"})
            if (!m->find(key)) return Fail(m->missing(key));
        QUORVEL_TRY(frontend, read_frontend(*m->find("frontend_conf")));
        QUORVEL_TRY(model, read_model(*m->find("model_conf")));
        return Config{std::move(*frontend), std::move(*model)};
    } catch (const std::exception & e) {
        return Fail(e.what());  // yaml-cpp throws on odd documents (e.g. invalid nodes)
    }
}

std::expected<PuncConfig, std::string> parse_punc_config(std::string_view yaml) {
    try {
        QUORVEL_TRY(root, load_yaml(yaml));
        QUORVEL_TRY(m, Mapping::of(*root, ""));
        if (!m->find("model_conf")) return Fail(m->missing("model_conf"));
        QUORVEL_TRY(mc, Mapping::of(*m->find("model_conf"), "model_conf"));
        // Unlike the fields of `read_model`, this one is required: an absent or null list is an
        // error, while an empty sequence gives an empty punc_list.
        if (!mc->find("punc_list")) return Fail(mc->missing("punc_list"));
        const YAML::Node & list = *mc->find("punc_list");
        if (!list.IsSequence()) return Fail(invalid(mc->at("punc_list"), list, "a sequence"));
        PuncConfig c;
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Entries keep their order in the document, and one that is not a scalar fails the
            // whole parse, so the list never comes back with gaps.
            QUORVEL_TRY(v, read_text(list[i], fmt::format("{}[{}]", mc->at("punc_list"), i)));
            c.punc_list.push_back(std::move(*v));
        }
        return c;
    } catch (const std::exception & e) {
        return Fail(e.what());
    }
}

std::expected<Config, std::string> load_config(const std::filesystem::path & path) {
    config_loader_log().debug("加载配置文件: {}", text::quoted(path.string()));
    auto content = fsutil::read_utf8_file(path);
    // Reading and parsing carry different prefixes, which are added only here; `parse_config`
    // returns the bare reason.
    if (!content) return Fail("读取 config.yaml 失败: " + content.error().description);
    auto config = parse_config(*content);
    if (!config) return Fail("解析 config.yaml 失败: " + config.error());

    config_loader_log().debug("配置加载成功");
    const auto & fc = config->frontend_conf;
    // The message is formatted before `write` is called, so that cost is paid whatever level the
    // logger lets through.
    const auto trace = [](std::string m) { config_loader_log().write(logging::Level::Trace, m); };
    trace(fmt::format("  - fs: {}", fc.fs));
    trace(fmt::format("  - n_mels: {}", fc.n_mels));
    trace(fmt::format("  - lfr_m: {}", fc.lfr_m));
    trace(fmt::format("  - lfr_n: {}", fc.lfr_n));
    const auto & bias = config->model_conf.predictor_bias;
    // An unset bias is logged as None and a set one as, for example, Some(1), which keeps a
    // configured 0 apart from no setting.
    trace(fmt::format("  - predictor_bias: {}", bias ? fmt::format("Some({})", *bias) : std::string("None")));
    return config;
}

}  // namespace quorvel::transcribe
