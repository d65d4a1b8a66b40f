/*
 * Feeds small YAML texts to parse_config, load_config and parse_punc_config and checks the values
 * or the error text that come back. Most cases start from one valid front-end section and change a
 * single line of it through frontend_with, so a failing case points at that line. The parsers
 * return either a value or an error string, which is why has_value is checked before one of them
 * is read. The load_config test writes real files under test::process_dir and tells a read failure
 * from a parse failure by the start of the message.
 */
#include "transcribe/frontend/config_loader.h"

#include <fstream>

#include <gtest/gtest.h>

#include "speech.h"

namespace quorvel::transcribe {
namespace {

const std::string kFrontend =
    "frontend_conf:\n"
    "  fs: 16000\n"
    "  window: hamming\n"
    "  n_mels: 80\n"
    "  frame_length: 25\n"
    "  frame_shift: 10\n"
    "  lfr_m: 7\n"
    "  lfr_n: 6\n";

// kFrontend with one line replaced (or removed when `with` is empty).
std::string frontend_with(const std::string & line, const std::string & with) {
    // Works on a copy, so the shared text stays the same for the next case.
    std::string s = kFrontend;
    const auto at = s.find(line);
    // A line that is not in kFrontend is reported here, and the replace below then throws
    // std::out_of_range at npos. A mistyped line therefore cannot pass as an unchanged
    // configuration.
    EXPECT_NE(at, std::string::npos) << line;
    // The new text may hold several lines, so a call can also insert keys: "  lfr_n: 6\n" replaced
    // by itself plus "  dither: 0\n" adds a dither key to the section. It must bring its own
    // two-space indent and newline.
    s.replace(at, line.size(), with);
    return s;
}

TEST(ConfigLoader, ReadsWhatTheFrontEndNeeds) {
    // Sections, keys and nested values that the parser does not know stand between the ones it
    // reads, and must not make it fail.
    const std::string yaml =
        "# a real model's file has many more sections\n"
        "encoder: SANMEncoder\n"
        "encoder_conf: {output_size: 512, attention_heads: 4}\n" +
        frontend_with("  lfr_n: 6\n", "  lfr_n: 6\n  dither: 0\n  unknown_key: [1, 2]\n") +
        "model_conf:\n"
        "  predictor_bias: 1\n"
        "  sil_pdf_ids: [0, 3]\n"
        "  speech_noise_thres: 0.8\n"
        "  speech_2_noise_ratio: 2\n"
        "  extra: {nested: {deeper: true}}\n";
    auto c = parse_config(yaml);
    ASSERT_TRUE(c.has_value()) << c.error();
    const auto & f = c->frontend_conf;
    EXPECT_EQ(f.fs, 16000u);
    EXPECT_EQ(f.window, "hamming");
    EXPECT_EQ(f.n_mels, 80u);
    EXPECT_EQ(f.frame_length, 25u);
    EXPECT_EQ(f.frame_shift, 10u);
    EXPECT_EQ(f.lfr_m, 7u);
    EXPECT_EQ(f.lfr_n, 6u);
    // The default is 1, so a 0 here shows that the key was read, and that an integer is taken for
    // this float.
    EXPECT_EQ(f.dither, 0.0f);
    const auto & m = c->model_conf;
    EXPECT_EQ(m.predictor_bias, 1);
    // Comparing an optional with a plain value is false when the optional is empty, so these
    // checks also fail if the key was missed.
    EXPECT_EQ(m.sil_pdf_ids, (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(m.speech_noise_thres, 0.8f);
    EXPECT_EQ(m.speech_2_noise_ratio, 2.0f);  // an integer is a fine float
    EXPECT_FALSE(m.silence_pdf_num.has_value());
}

TEST(ConfigLoader, DefaultsAndOptionalKeys) {
    // An empty mapping is enough for model_conf: its keys are optional, but the section itself
    // must be there.
    auto c = parse_config(kFrontend + "model_conf: {}\n");
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->frontend_conf.dither, 1.0f);
    EXPECT_FALSE(c->model_conf.predictor_bias.has_value());
    EXPECT_FALSE(c->model_conf.sil_pdf_ids.has_value());
    EXPECT_FALSE(c->model_conf.speech_noise_thres.has_value());
}

TEST(ConfigLoader, RefusesWhatDoesNotFit) {
    // Each text is refused, and the error must contain `mentions`, the key or section at fault. An
    // empty `mentions` is found in any string, so the last two cases just require a failure. The
    // range cases sit one past the type's maximum: 4294967296 is 2^32 and 2147483648 is 2^31.
    const struct {
        const char * what;
        std::string yaml;
        std::string mentions;
    } cases[] = {
        {"model_conf missing", kFrontend, "model_conf"},
        {"frontend_conf missing", "model_conf: {}\n", "frontend_conf"},
        {"first missing key in order", frontend_with("  window: hamming\n", "") + "model_conf: {}\n", "window"},
        {"fraction for an integer", frontend_with("  fs: 16000\n", "  fs: 16000.0\n") + "model_conf: {}\n", "fs"},
        {"negative for unsigned", frontend_with("  fs: 16000\n", "  fs: -1\n") + "model_conf: {}\n", "fs"},
        {"out of 32-bit range", frontend_with("  fs: 16000\n", "  fs: 4294967296\n") + "model_conf: {}\n", "fs"},
        {"quoted number", frontend_with("  n_mels: 80\n", "  n_mels: \"80\"\n") + "model_conf: {}\n", "n_mels"},
        {"text for a float", frontend_with("  lfr_n: 6\n", "  lfr_n: 6\n  dither: lots\n") + "model_conf: {}\n",
         "dither"},
        {"duplicate key", frontend_with("  lfr_n: 6\n", "  lfr_n: 6\n  n_mels: 40\n") + "model_conf: {}\n", "n_mels"},
        {"duplicate section", kFrontend + "model_conf: {}\nmodel_conf: {}\n", "model_conf"},
        {"bias out of i32", kFrontend + "model_conf: {predictor_bias: 2147483648}\n", "predictor_bias"},
        {"id list holds text", kFrontend + "model_conf: {sil_pdf_ids: [0, a]}\n", "sil_pdf_ids"},
        {"section not a mapping", "frontend_conf: 3\nmodel_conf: {}\n", "frontend_conf"},
        {"not YAML", "frontend_conf: [unclosed\n", ""},
        {"empty file", "", ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_config(c.yaml);
        // Stops the test at the first text that is accepted, because a result holding a value has
        // no error to read.
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find(c.mentions), std::string::npos) << r.error();
    }
    // Signed keys take negatives.
    auto negative = parse_config(kFrontend + "model_conf: {predictor_bias: -2}\n");
    ASSERT_TRUE(negative.has_value()) << negative.error();
    EXPECT_EQ(negative->model_conf.predictor_bias, -2);
}

TEST(ConfigLoader, LoadConfigWordsItsTwoFailures) {
    const auto dir = test::process_dir();
    auto missing = load_config(dir / "absent.yaml");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("读取 config.yaml 失败: ")) << missing.error();

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before load_config opens it. The content is readable YAML without model_conf, so the
    // failure has to be worded as a parse failure.
    std::ofstream(dir / "bad.yaml") << kFrontend;
    auto bad = load_config(dir / "bad.yaml");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("解析 config.yaml 失败: ")) << bad.error();

    std::ofstream(dir / "good.yaml") << kFrontend << "model_conf:\n  predictor_bias: 1\n";
    auto good = load_config(dir / "good.yaml");
    ASSERT_TRUE(good.has_value()) << good.error();
    EXPECT_EQ(good->model_conf.predictor_bias, 1);
}

// Every size the filter bank and LFR allocate is a product of these four; a hostile value would wrap
// the stacked width (a heap overrun) or take minutes and gigabytes to build.
TEST(ConfigLoader, FrontEndLimits) {
    // Both ends of the range of fs are tried, with 99 refused and 100 and 192000 accepted. For the
    // LFR values 0 and 65 are refused and 64 passes. The huge lfr_m times 80 mels is 2^64 + 64,
    // which would wrap to a width of 64.
    const struct {
        const char * line;
        const char * with;
        const char * error;  // empty: accepted
    } cases[] = {
        {"  lfr_m: 7\n", "  lfr_m: 230584300921369396\n",
         "frontend_conf.lfr_m: invalid value \"230584300921369396\", expected an integer from 1 to 64 at line 7"},
        {"  n_mels: 80\n", "  n_mels: 10000000\n",
         "frontend_conf.n_mels: invalid value \"10000000\", expected an integer from 1 to 1024 at line 4"},
        {"  fs: 16000\n", "  fs: 4294967295\n",
         "frontend_conf.fs: invalid value \"4294967295\", expected an integer from 100 to 192000 at line 2"},
        {"  fs: 16000\n", "  fs: 99\n", "frontend_conf.fs: invalid value \"99\""},
        {"  lfr_n: 6\n", "  lfr_n: 0\n", "frontend_conf.lfr_n: invalid value \"0\", expected an integer from 1 to 64"},
        {"  lfr_n: 6\n", "  lfr_n: 65\n", "frontend_conf.lfr_n: invalid value \"65\""},
        {"  n_mels: 80\n", "  n_mels: 0\n", "frontend_conf.n_mels: invalid value \"0\""},
        {"  lfr_m: 7\n", "  lfr_m: 0\n", "frontend_conf.lfr_m: invalid value \"0\""},
        {"  fs: 16000\n", "  fs: 192000\n", ""},
        {"  fs: 16000\n", "  fs: 100\n", ""},
        {"  n_mels: 80\n", "  n_mels: 1024\n", ""},
        {"  lfr_m: 7\n", "  lfr_m: 64\n", ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.with);
        auto r = parse_config(frontend_with(c.line, c.with) + "model_conf: {}\n");
        if (*c.error == '\0') {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            // Compares the start of the message, so a case can stop after the quoted value or go
            // on to the range and line number.
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        }
    }
}

TEST(PuncConfig, ReadsTheLabelList) {
    // Labels must come back in file order, as their place in the list is part of the comparison.
    // Unknown keys and sections are passed over.
    auto ok = parse_punc_config("model_conf:\n  punc_list: ['<unk>', _, '，', '。']\n  other: 1\nencoder: x\n");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->punc_list, (std::vector<std::string>{"<unk>", "_", "，", "。"}));
    // A missing list is an error rather than an empty list, and a key given twice is refused
    // instead of one of the two winning.
    EXPECT_FALSE(parse_punc_config("model_conf: {}\n").has_value());
    EXPECT_FALSE(parse_punc_config("model_conf: {punc_list: [a], punc_list: [b]}\n").has_value());
}

}  // namespace
}  // namespace quorvel::transcribe
