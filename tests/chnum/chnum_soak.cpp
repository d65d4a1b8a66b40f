// Runs random text through the shared normaliser for a while and checks every output:
//   chnum_soak [seconds=60] [seed=1]
// Exits 1 on the first invalid output, printing the input (as hex) that caused it.
#include "random_text.h"
#include "transcribe/chinese_number_converter/normalizer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Input goes out as hex because a generated text may hold malformed bytes that a terminal would
// garble. The unsigned char loop variable matters: a signed byte such as 0xE4 would be widened to
// a negative int and print as ffffffe4 instead of e4.
void print_hex(const std::string & s) {
    for (unsigned char c : s) std::fprintf(stderr, "%02x", c);
    std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char ** argv) {
    // atof gives 0 for text that is not a number, so the deadline then equals the start, the loop
    // body does not run, and the program reports 0 texts with exit code 0.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    namespace conv = quorvel::transcribe::chinese_number_converter;

    // One generator drives the sizes, the bad-byte choice and the text itself, so an added or
    // reordered draw changes every later text for a given seed.
    std::mt19937_64 rng(seed);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    unsigned long long texts = 0;
    unsigned long long bytes = 0;
    double slowest_ms = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // The clock is read once per 256 texts, so a run goes past its deadline by up to one
        // batch.
        for (int k = 0; k < 256; ++k, ++texts) {
            // Mostly sentence-sized texts, now and then a long one.
            const std::size_t pieces = rng() % 50 == 0 ? 2000 : 60;
            // About one text in eight may carry malformed bytes. Those skip the UTF-8 check below,
            // since bad input can come back unchanged, but still go through the repeat check.
            const bool bad_bytes = rng() % 8 == 0;
            const std::string text = chnum_test::random_text(rng, pieces, true, bad_bytes);
            const auto t0 = std::chrono::steady_clock::now();
            const std::string out = conv::normalize(text);
            // The first call alone is timed; the repeat call below is left out of the slowest
            // time.
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            slowest_ms = std::max(slowest_ms, ms);
            bytes += text.size();
            if (!bad_bytes && !chnum_test::valid_utf8(out)) {
                std::fprintf(stderr, "invalid UTF-8 out for input: ");
                print_hex(text);
                return 1;
            }
            if (conv::normalize(text) != out) {
                std::fprintf(stderr, "non-deterministic output for input: ");
                print_hex(text);
                return 1;
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("chnum_soak: %llu texts, %.1f MB in %.1f s, slowest call %.2f ms, no failure\n", texts,
                static_cast<double>(bytes) / 1e6, elapsed, slowest_ms);
    return 0;
}
