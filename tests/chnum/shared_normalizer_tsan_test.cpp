// Threads that reach the shared normaliser at the same moment: one build, identical results.
#include "transcribe/chinese_number_converter/normalizer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace conv = quorvel::transcribe::chinese_number_converter;

TEST(SharedNormalizer, FirstUseFromManyThreads) {
    constexpr int kThreads = 8;
    // Both vectors get their full size before a thread starts and each thread writes only its own
    // slot, so the recording itself needs no lock.
    std::vector<const chnum::ChineseNumberNormalizer *> seen(kThreads, nullptr);
    std::vector<std::string> results(kThreads);
    {
        // The jthreads join when this block closes, so the checks below read slots that no thread
        // still writes.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                seen[t] = &conv::normalizer();
                for (int k = 0; k < 200; ++k) results[t] = conv::normalize("下午三点二十开会，预算一百二十三万");
            });
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(results[t], "下午3:20开会，预算123万");
    }
}

}  // namespace
