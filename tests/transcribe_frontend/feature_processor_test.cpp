/*
 * Tests how FeatureProcessor stacks neighbouring frames into low-frame-rate rows, shifts and
 * scales the columns, and reads its vectors from an am.mvn file. The stacking tests use frames
 * whose values are their own index, so an expected row can be written as a list of frame numbers.
 * from_vectors builds a processor without a file, while create reads one and reports bad files or
 * LFR sizes as errors. The window test checks that a long input can be handled in pieces with the
 * same result.
 */
#include "transcribe/frontend/feature_processor.h"

#include <fstream>

#include <gtest/gtest.h>

#include "speech.h"

namespace quorvel::transcribe {
namespace {

// T frames of width 2 whose values name their frame: frame r holds (r, r + 0.5).
Array2f numbered_frames(std::size_t t) {
    Array2f a(t, 2);
    for (std::size_t r = 0; r < t; ++r) {
        a(r, 0) = static_cast<float>(r);
        a(r, 1) = static_cast<float>(r) + 0.5f;
    }
    return a;
}

// The source frame of every stacking slot of one output row.
std::vector<int> sources(const Array2f & out, std::size_t row) {
    std::vector<int> s;
    // Frames are two wide, so the even columns hold the frame numbers. This works just for rows
    // that were stacked without normalisation.
    for (std::size_t c = 0; c < out.cols; c += 2) s.push_back(static_cast<int>(out(row, c)));
    return s;
}

// Empty vectors cover no column, so what comes out is the stacking alone.
FeatureProcessor plain(std::size_t m, std::size_t n) { return FeatureProcessor::from_vectors({}, {}, m, n); }

TEST(FeatureProcessor, LowFrameRateStacking) {
    // Row i is centred on frame i * n and starts (m - 1) / 2 frames earlier, with indices clamped
    // to the input; there are t / n rows, rounded up. For 7/6 with 13 frames, row 2 is centred on
    // 12 and wants 9 to 15, so frame 12 fills the last four slots.
    const struct {
        std::size_t m, n, t, rows;
        std::size_t check_row;
        std::vector<int> frames;
    } cases[] = {
        {7, 6, 1, 1, 0, {0, 0, 0, 0, 0, 0, 0}},
        {7, 6, 6, 1, 0, {0, 0, 0, 0, 1, 2, 3}},
        {7, 6, 7, 2, 1, {3, 4, 5, 6, 6, 6, 6}},
        {7, 6, 13, 3, 2, {9, 10, 11, 12, 12, 12, 12}},
        {5, 1, 10, 10, 0, {0, 0, 0, 1, 2}},
        {5, 1, 10, 10, 9, {7, 8, 9, 9, 9}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "lfr " << c.m << "/" << c.n << " T=" << c.t);
        const auto out = plain(c.m, c.n).process(numbered_frames(c.t));
        ASSERT_EQ(out.rows, c.rows);
        ASSERT_EQ(out.cols, 2 * c.m);
        EXPECT_EQ(sources(out, c.check_row), c.frames);
        EXPECT_EQ(out(c.check_row, 1), static_cast<float>(c.frames[0]) + 0.5f);  // columns travel together
    }
    // No frames give no rows and no error, though there is no edge frame to repeat.
    const auto empty = plain(7, 6).process(Array2f(0, 80));
    EXPECT_EQ(empty.rows, 0u);
    EXPECT_TRUE(empty.data.empty());
}

// Rows made from a window of the frames equal those rows of the whole, the window being exactly the
// frames that frames_for_rows names (edges clamped like the whole).
TEST(FeatureProcessor, RowsFromAWindowEqualTheWhole) {
    // `frames` is a half-open range. For 5/1, rows 7 to 12 reach two frames to each side, so they
    // need 5 to 14, written {5, 15}. For 7/6 with 40 frames, row 6 would reach frame 39, which is
    // also the last one.
    const struct {
        std::size_t m, n, t;
        std::size_t first, count;
        std::pair<std::size_t, std::size_t> frames;
    } cases[] = {
        {5, 1, 20, 0, 6, {0, 8}},   {5, 1, 20, 7, 6, {5, 15}}, {5, 1, 20, 16, 4, {14, 20}},
        {7, 6, 40, 0, 2, {0, 10}},  {7, 6, 40, 3, 4, {15, 40}}, {1, 1, 5, 2, 2, {2, 4}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "lfr " << c.m << "/" << c.n << " T=" << c.t << " rows " << c.first << " +" << c.count);
        // Real vectors are used, so that a piece is also compared after normalisation and not just
        // after stacking.
        const auto p = FeatureProcessor::from_vectors({1.0f, -1.0f}, {2.0f, 0.5f}, c.m, c.n);
        const auto all = numbered_frames(c.t);
        const auto whole = p.process(all);
        ASSERT_EQ(p.row_count(c.t), whole.rows);
        const auto frames = p.frames_for_rows(c.t, c.first, c.count);
        EXPECT_EQ(frames, c.frames);
        Array2f window(frames.second - frames.first, all.cols);
        // Row 0 of the window is frame frames.first, so an index into it is the frame number less
        // that start.
        for (std::size_t r = 0; r < window.rows; ++r)
            for (std::size_t k = 0; k < all.cols; ++k) window(r, k) = all(frames.first + r, k);
        // The window's start and the full frame count go along, because edges must be repeated at
        // the ends of the signal and not at the ends of the window.
        const auto rows = p.process_rows(window, frames.first, c.t, c.first, c.count);
        ASSERT_EQ(rows.rows, c.count);
        for (std::size_t r = 0; r < rows.rows; ++r)
            for (std::size_t k = 0; k < rows.cols; ++k) ASSERT_EQ(rows(r, k), whole(c.first + r, k)) << r << "," << k;
    }
}

TEST(FeatureProcessor, NormalisesOnlyTheColumnsItsVectorsCover) {
    // Width 2 x lfr_m 2 = 4 columns, vectors of 3: the fourth column stays as stacked.
    const auto p = FeatureProcessor::from_vectors({1.0f, -1.0f, 0.5f}, {2.0f, 3.0f, -1.0f}, 2, 1);
    const auto out = p.process(numbered_frames(2));
    ASSERT_EQ(out.rows, 2u);
    // Row 0 stacks frames 0 and 1 (no left context for lfr_m 2): (0, 0.5, 1, 1.5).
    EXPECT_EQ(std::vector<float>(out.row(0).begin(), out.row(0).end()),
              (std::vector<float>{(0.0f + 1.0f) * 2.0f, (0.5f - 1.0f) * 3.0f, (1.0f + 0.5f) * -1.0f, 1.5f}));
}

// Binary mode keeps line ends and raw bytes as given. The temporary stream closes the file before
// the path is returned, and a name used again replaces the old content.
std::filesystem::path write_mvn(const std::string & name, const std::string & text) {
    const auto path = test::process_dir() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(FeatureProcessor, ReadsMeansAndScalesFromAmMvn) {
    // Mixes line ends, a tab, a plus sign, an exponent and a number without a leading zero. The
    // bytes E3 80 80 are U+3000, a wide space that must separate numbers too. The literal is split
    // after them because the following 1 would otherwise be read as part of the hex escape.
    const auto path = write_mvn("ok.mvn",
                                "<Nnet>\r\n<AddShift> 3 3\r\n<LearnRateCoef> 0 [ -1 +2.5\t3e1 ]\r\n"
                                "<Rescale> 3 3\n<LearnRateCoef> 0 [ 0.5\xE3\x80\x80" "1 .25 ]\n"
                                "<LearnRateCoef> 0 [ 9 9 9 9 ]\n</Nnet>\n");
    auto p = FeatureProcessor::create(path, 7, 6);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->means(), (std::vector<float>{-1.0f, 2.5f, 30.0f}));
    EXPECT_EQ(p->vars(), (std::vector<float>{0.5f, 1.0f, 0.25f}));  // the third block is ignored
}

TEST(FeatureProcessor, AmMvnErrors) {
    // The byte FF never occurs in UTF-8, so that case fails as a read error before any number is
    // parsed. In the unequal case the first block counts as the mean and the second as the
    // variance.
    const struct {
        const char * what;
        std::string text;
        std::string error;  // expected prefix
    } cases[] = {
        {"one block", "<LearnRateCoef> 0 [ 1 2 ]\n", "am.mvn 格式错误：需要2个 LearnRateCoef 块，实际: 1"},
        {"no block", "<Nnet>\n</Nnet>\n", "am.mvn 格式错误：需要2个 LearnRateCoef 块，实际: 0"},
        {"not a number", "<LearnRateCoef> 0 [ 1 1.2.3 ]\n<LearnRateCoef> 0 [ 1 2 ]\n", "解析数值失败: "},
        {"lengths differ", "<LearnRateCoef> 0 [ 1 2 ]\n<LearnRateCoef> 0 [ 1 2 3 ]\n",
         "CMVN 参数维度不匹配: mean=2, var=3"},
        {"no bracket", "<LearnRateCoef> 0 1 2\n<LearnRateCoef> 0 [ 1 2 ]\n", "未找到 '[' "},
        {"not UTF-8", "<LearnRateCoef> 0 [ 1 ]\n<LearnRateCoef> 0 [ \xFF ]\n", "读取 am.mvn 失败: "},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        auto p = FeatureProcessor::create(write_mvn("bad.mvn", c.text), 7, 6);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().substr(0, c.error.size()), c.error) << p.error();
    }
    auto missing = FeatureProcessor::create(test::process_dir() / "absent.mvn", 7, 6);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("读取 am.mvn 失败: ")) << missing.error();
    // A zero step would never advance through the frames; beyond the limits the stacked width could wrap.
    const auto mvn = write_mvn("z.mvn", "<LearnRateCoef> [1]\n<LearnRateCoef> [1]\n");
    EXPECT_FALSE(FeatureProcessor::create(mvn, 7, 0));
    EXPECT_EQ(FeatureProcessor::create(mvn, 7, 65).error(), "LFR 参数无效: lfr_n=65 超出上限 64");
    EXPECT_EQ(FeatureProcessor::create(mvn, 230584300921369396u, 6).error(),
              "LFR 参数无效: lfr_m=230584300921369396 超出上限 64");
    // 64 is the largest accepted value for both sizes.
    EXPECT_TRUE(FeatureProcessor::create(mvn, 64, 64).has_value());
}

// 80 x 230584300921369396 wraps to 64 columns: a processor made around `create` must still not stack
// 80 x lfr_m values into a row of 64.
TEST(FeatureProcessor, StackedWidthThatWouldWrapIsNeverAllocated) {
    // from_vectors lets the huge lfr_m through, so the check has to happen when the output is
    // sized.
    EXPECT_THROW(plain(230584300921369396u, 6).process(Array2f(1, 80)), std::length_error);
    // The product is 2^80, which wraps to 0 in 64 bits and would look like an empty array.
    EXPECT_THROW(Array2f(std::size_t{1} << 40, std::size_t{1} << 40), std::length_error);
}

TEST(ParseKaldiVector, Brackets) {
    // An empty `error` marks a line that must parse, and empty brackets are a valid empty vector.
    // A closing bracket before the opening one has its own message, since neither is missing.
    const struct {
        std::string line;
        std::vector<float> values;
        std::string error;
    } cases[] = {
        {"<LearnRateCoef> 0 [ 1 2 3 ]", {1, 2, 3}, ""},
        {"[]", {}, ""},
        {"[ ]", {}, ""},
        {"[ 1 ] trailing ] ", {}, "解析数值失败: "},  // the last "]" closes the vector
        {"no brackets", {}, "未找到 '[' "},
        {"[ 1 2", {}, "未找到 ']' "},
        {"] 1 [", {}, "方括号位置错误"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.line);
        auto v = parse_kaldi_vector(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(v.has_value()) << v.error();
            EXPECT_EQ(*v, c.values);
        } else {
            ASSERT_FALSE(v.has_value());
            EXPECT_TRUE(v.error().starts_with(c.error)) << v.error();
        }
    }
}

}  // namespace
}  // namespace quorvel::transcribe
