// The run budget that every family checks before a run allocates, and the containment of the table slots
// that no exported entry wraps.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/arch.h"
#include "core/run_budget.h"
#include "support/log_capture.h"

namespace {

using namespace harkwell;
using harkwell::testing::LogCapture;

// Sizes read from a file reach this arithmetic unchecked, so it clamps where plain int64_t would
// overflow: 2^40 times 2^40 is 2^80 and comes back as the maximum. Negative operands count as
// zero, hence add(-3, 4) is 4. frames_of gives samples / hop + 1, 16000 / 160 + 1 = 101, and a
// zero hop yields the maximum instead of a division by zero.
TEST(RunBudget, ArithmeticOnFileValuesSaturates) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(budget::mul(int64_t{1} << 40, int64_t{1} << 40), kMax);
    EXPECT_EQ(budget::mul(-5, 7), 0);
    EXPECT_EQ(budget::mul(6, 7), 42);
    EXPECT_EQ(budget::add(kMax, 1), kMax);
    EXPECT_EQ(budget::add(-3, 4), 4);
    EXPECT_EQ(budget::frames_of(16000, 160), 101);
    EXPECT_EQ(budget::frames_of(16000, 0), kMax);
}

// One clip and model shape. seconds is turned into samples at 16 kHz, while hop and n_fft are in
// samples.
struct Case {
    const char * name;
    int64_t seconds, n_fft, hop, window;  // window: attention span in frames (0: the whole clip)
    harkwell_status want;
};

TEST(RunBudget, SizesThatAskTooMuchNameTheirKey) {
    const Case cases[] = {
        {"a real front end and a windowed encoder over ten minutes", 600, 512, 160, 1500, HARKWELL_OK},
        {"a 65536-point transform every sample", 1, 65536, 1, 0, HARKWELL_ERR_GGUF_LOAD},
        {"a window of 1e6 frames", 1, 400, 160, 1000000, HARKWELL_ERR_GGUF_LOAD},
        {"full attention over two hours", 7200, 400, 160, 0, HARKWELL_ERR_INPUT_TOO_LONG},
    };
    for (const Case & c : cases) {
        LogCapture log;
        const harkwell_status s =
            budget::check_run("family", c.seconds * 16000, 16000, [&](budget::RunCost & cost, int64_t samples) {
                cost.frontend(samples, c.n_fft, c.hop, 80, "stt.frontend.hop_length");
                const int64_t frames = budget::frames_of(samples, c.hop);
                // With window 0 the span grows with the clip: 7200 s at hop 160 gives 720001
                // frames, so the audio length is to blame. A fixed window of 1000000 frames costs
                // the same for a one-second clip, so there the file is to blame.
                const int64_t span = c.window > 0 ? c.window : frames;
                cost.attention(span, span, 8, 64, 12, "stt.family.window");
            });
        EXPECT_EQ(s, c.want) << c.name << "\n" << log.dump();
        // The status alone does not tell a user what to change, so the log must point at the
        // file's key or at the audio limit.
        if (c.want == HARKWELL_ERR_GGUF_LOAD) EXPECT_TRUE(log.has("the file's stt.")) << c.name << "\n" << log.dump();
        if (c.want == HARKWELL_ERR_INPUT_TOO_LONG) EXPECT_TRUE(log.has("max_audio_ms")) << c.name << "\n" << log.dump();
    }
}

harkwell_status throws_bad_alloc(harkwell_session *) { throw std::bad_alloc(); }
harkwell_status throws_runtime_error(harkwell_session *) { throw std::runtime_error("no"); }
harkwell_status answers(harkwell_session *) { return HARKWELL_ERR_ABORTED; }

TEST(ContainedOp, WhatASlotThrowsBecomesAStatus) {
    LogCapture log;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((contained_op<op_name::stream_reset, &throws_bad_alloc>(nullptr)), HARKWELL_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.has("stream_reset: out of memory")) << log.dump();
    EXPECT_EQ((contained_op<op_name::stream_reset, &throws_runtime_error>(nullptr)), HARKWELL_ERR_BACKEND);
    // A slot that returns normally keeps its own status, even an error.
    EXPECT_EQ((contained_op<op_name::stream_reset, &answers>(nullptr)), HARKWELL_ERR_ABORTED);
}

}  // namespace
