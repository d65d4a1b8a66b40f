// Media files checked and decoded to 16 kHz mono: one espeak-ng sentence in every container and
// codec we accept decodes to the same samples as sox makes of the source; damaged, foreign and
// silent files give their failure; files that point at other files are never followed.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "transcribe/file_transcribe/media_decoder.h"
#include "transcribe/file_transcribe/media_file.h"
#include "transcribe/file_transcribe/sample_buffer.h"

namespace quorvel::transcribe {
namespace {

namespace fs = std::filesystem;
using Kind = DecodeFailure::Kind;

const char * kind_name(Kind k) {
    switch (k) {
        case Kind::Unreadable: return "Unreadable";
        case Kind::NoAudioStream: return "NoAudioStream";
        case Kind::ResourceLimit: return "ResourceLimit";
        case Kind::Cancelled: return "Cancelled";
    }
    return "?";
}

struct Match {
    long lag = 0;  // decoded[i + lag] lines up with reference[i]
    double nmse = 1e9;
};

// The best alignment within ±150 ms, and the normalised error there.
Match compare(const std::vector<float> & decoded, const std::vector<float> & reference) {
    Match best;
    double best_corr = -1e300;
    const long n = static_cast<long>(std::min(decoded.size(), reference.size()));
    for (long lag = -2400; lag <= 2400; lag += 1) {
        double corr = 0;
        for (long i = std::max(0L, -lag); i < n && i + lag < static_cast<long>(decoded.size()); i += 4)
            corr += static_cast<double>(decoded[i + lag]) * reference[i];
        if (corr > best_corr) {
            best_corr = corr;
            best.lag = lag;
        }
    }
    double err = 0, energy = 0;
    for (long i = std::max(0L, -best.lag); i < static_cast<long>(reference.size()); ++i) {
        const long j = i + best.lag;
        const double d = j < static_cast<long>(decoded.size()) ? decoded[j] : 0.0;
        err += (d - reference[i]) * (d - reference[i]);
        energy += static_cast<double>(reference[i]) * reference[i];
    }
    best.nmse = err / energy;
    return best;
}

class MediaFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        source_ = test::espeak_wav("sentence.wav", "Please call me back tomorrow morning, the train leaves at eight.");
        if (!source_.empty()) reference_ = test::sox_16k(source_);
    }
    void SetUp() override {
        if (source_.empty() || reference_.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
    }
    static std::vector<float> decode_ok(const fs::path & path) {
        auto file = MediaFile::open(path);
        EXPECT_TRUE(file.has_value()) << path << ": " << (file ? "" : file.error().to_log_string());
        if (!file) return {};
        auto samples = decode_media_to_16k_mono(*file);
        EXPECT_TRUE(samples.has_value()) << path << ": " << (samples ? "" : samples.error().details);
        if (!samples) return std::vector<float>{};
        return std::vector<float>(samples->samples().begin(), samples->samples().end());
    }

    static inline fs::path source_;
    static inline std::vector<float> reference_;
};

TEST_F(MediaFixtures, EveryFormatDecodesToTheSameSamples) {
    struct Case {
        const char * name;
        const char * file;
        std::vector<std::string> args;  // "SRC" stands for the sentence
        double max_nmse;
    };
    // The sentence on both sides at full level (ffmpeg's own up-mix would lower it by 3 dB).
    const std::string kBoth = "pan=stereo|c0=c0|c1=c0";
    const std::vector<std::string> blue_video{"-f", "lavfi", "-i", "color=c=blue:s=64x48:r=10"};
    auto with_video = [&](std::vector<std::string> rest) {
        auto v = blue_video;
        v.insert(v.end(), rest.begin(), rest.end());
        return v;
    };
    const Case cases[] = {
        {"wav 44.1 kHz stereo", "s.wav", {"-i", "SRC", "-af", kBoth, "-ar", "44100", "-c:a", "pcm_s16le"}, 1e-3},
        {"mp3 44.1 kHz stereo", "s.mp3", {"-i", "SRC", "-af", kBoth, "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "128k"}, 0.02},
        {"flac 48 kHz", "s.flac", {"-i", "SRC", "-ar", "48000", "-c:a", "flac"}, 1e-3},
        {"ogg vorbis", "s.ogg", {"-i", "SRC", "-c:a", "libvorbis", "-q:a", "6"}, 0.02},
        {"m4a aac", "s.m4a", {"-i", "SRC", "-ar", "44100", "-c:a", "aac", "-b:a", "128k"}, 0.02},
        {"mp4 with a video track", "s.mp4",
         with_video({"-i", "SRC", "-map", "0:v", "-map", "1:a", "-shortest", "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "128k"}), 0.02},
        {"mkv opus", "s.mkv", {"-i", "SRC", "-c:a", "libopus", "-b:a", "64k"}, 0.02},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        std::ranges::replace(args, std::string("SRC"), source_.string());
        const auto path = test::process_dir() / c.file;
        ASSERT_TRUE(test::ffmpeg(args, path));
        const auto decoded = decode_ok(path);
        ASSERT_FALSE(decoded.empty());
        const auto m = compare(decoded, reference_);
        std::printf("%-24s samples=%zu reference=%zu lag=%ld nmse=%.5f\n", c.name, decoded.size(), reference_.size(), m.lag,
                    m.nmse);
        EXPECT_LE(std::abs(m.lag), 160) << "more than 10 ms out of line";
        EXPECT_LE(m.nmse, c.max_nmse);
        // Codec padding may add a frame or two at the end, never more than 100 ms.
        EXPECT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(reference_.size()), 1600.0);
        EXPECT_LE(*std::ranges::max_element(decoded, {}, [](float x) { return std::abs(x); }), 1.0f);
    }
}

TEST_F(MediaFixtures, DamagedForeignAndSilentFilesFail) {
    const auto dir = test::process_dir();
    const auto m4a = dir / "whole.m4a";
    ASSERT_TRUE(test::ffmpeg({"-i", source_.string(), "-c:a", "aac"}, m4a));
    const auto wav = dir / "whole.wav";
    ASSERT_TRUE(test::ffmpeg({"-i", source_.string()}, wav));

    struct Case {
        const char * name;
        const char * file;
        std::function<bool(const fs::path &)> make;
        Kind expected;
    };
    const Case cases[] = {
        {"truncated m4a (its index is at the end)", "truncated.m4a",
         [&](const fs::path & p) {
             fs::copy_file(m4a, p, fs::copy_options::overwrite_existing);
             fs::resize_file(p, fs::file_size(m4a) / 2);
             return true;
         },
         Kind::Unreadable},
        {"text renamed .mp3", "notes.mp3",
         [](const fs::path & p) {
             test::write_bytes(p, "Shopping list\n- milk\n- bread\n- three apples\nCall the dentist on Monday.\n");
             return true;
         },
         Kind::Unreadable},
        {"zero bytes", "empty.wav", [](const fs::path & p) { return test::write_bytes(p, ""), true; }, Kind::Unreadable},
        {"video without audio", "silent.mp4",
         [](const fs::path & p) {
             return test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=2", "-c:v", "mpeg4"}, p);
         },
         Kind::NoAudioStream},
        // A concat list that names a real, decodable file: following it would read another file.
        {"concat list naming another file", "list.mp3",
         [&](const fs::path & p) {
             test::write_bytes(p, "ffconcat version 1.0\nfile '" + wav.string() + "'\n");
             return true;
         },
         Kind::Unreadable},
        {"playlist naming another file", "list.m4a",
         [&](const fs::path & p) {
             test::write_bytes(p, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile://" + wav.string() + "\n#EXT-X-ENDLIST\n");
             return true;
         },
         Kind::Unreadable},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.file;
        ASSERT_TRUE(c.make(path));
        auto file = MediaFile::open(path);
        ASSERT_TRUE(file.has_value()) << file.error().to_log_string();
        auto decoded = decode_media_to_16k_mono(*file);
        ASSERT_FALSE(decoded.has_value()) << "decoded " << decoded->size() << " samples";
        EXPECT_STREQ(kind_name(decoded.error().kind), kind_name(c.expected)) << decoded.error().details;
    }
}

TEST_F(MediaFixtures, BudgetCancelAndProgress) {
    const auto path = test::process_dir() / "budget.flac";
    ASSERT_TRUE(test::ffmpeg({"-i", source_.string(), "-c:a", "flac"}, path));
    auto file = MediaFile::open(path).value();

    auto small = decode_media_to_16k_mono(file, {.max_samples = 16000});
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().kind, Kind::ResourceLimit) << small.error().details;

    int polls = 0;
    auto cancelled = decode_media_to_16k_mono(file, {.cancelled = [&] { return ++polls > 3; }});
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, Kind::Cancelled);

    std::vector<double> shares;
    auto whole = decode_media_to_16k_mono(file, {.progress = [&](double s) { shares.push_back(s); }});
    ASSERT_TRUE(whole.has_value());
    ASSERT_GE(shares.size(), 2u);
    EXPECT_TRUE(std::ranges::is_sorted(shares));
    EXPECT_DOUBLE_EQ(shares.back(), 1.0);
    // The same file decodes the same way again through the same descriptor.
    EXPECT_TRUE(std::ranges::equal(decode_media_to_16k_mono(file)->samples(), whole->samples()));
}

// The budget holds for a file that states its length (refused before decoding), for one that
// states none (stopped where it passes), and across a steep rise in rate: a 1 Hz file grows 16,000
// times in the resampler. What is reserved follows the stated length where there is one.
TEST_F(MediaFixtures, BudgetHoldsHoweverTheLengthIsKnown) {
    const auto dir = test::process_dir() / "budget";
    fs::create_directories(dir);
    std::vector<std::int16_t> slow(60);
    for (std::size_t i = 0; i < slow.size(); ++i) slow[i] = static_cast<std::int16_t>(i % 2 ? 3000 : -3000);
    test::write_pcm_wav(dir / "slow.wav", 1, slow);
    // Matroska written to a pipe cannot go back to record its length; FLAC states no bit rate to
    // estimate it from.
    ASSERT_EQ(test::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", source_.string(), "-c:a", "flac", "-f",
                                 "matroska", "pipe:1"},
                                (dir / "stream.mkv").string()),
              0);
    const auto stream_samples = reference_.size();

    struct Case {
        const char * name;
        const char * file;
        std::uint64_t max_samples;
        std::uint64_t samples;          // expected when decoded (within 1 s)
        const char * refusal = nullptr;  // the start of the failure's details
        std::uint64_t reserved = 0;      // the most the buffer may have reserved; 0: the budget
    };
    const Case cases[] = {
        // A file that states its length reserves for that (twice, and a minute), not for ten
        // hours: under an address-space limit even a short file failed.
        {"1 Hz for a minute", "slow.wav", 0, 60 * 16000, nullptr, (2 * 60 + 60) * 16000 + 1},
        {"1 Hz, stating more than the budget", "slow.wav", 30 * 16000, 0, "音频时长"},
        {"no stated length, within the budget", "stream.mkv", stream_samples + 16000, stream_samples},
        {"no stated length, past the budget", "stream.mkv", stream_samples / 2, 0, "解码样本超过上限"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto file = MediaFile::open(dir / c.file);
        ASSERT_TRUE(file.has_value()) << file.error().to_log_string();
        auto decoded = decode_media_to_16k_mono(*file, {.max_samples = c.max_samples});
        if (!c.refusal) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().details;
            EXPECT_NEAR(static_cast<double>(decoded->size()), static_cast<double>(c.samples), 16000.0);
            EXPECT_LE(decoded->capacity(), c.reserved ? c.reserved : c.max_samples + 1);
            continue;
        }
        ASSERT_FALSE(decoded.has_value()) << decoded->size();
        EXPECT_EQ(decoded.error().kind, Kind::ResourceLimit);
        EXPECT_TRUE(decoded.error().details.starts_with(c.refusal)) << decoded.error().details;
    }
}

// The decoded samples grow in place: the same address from the first sample to the last, nothing
// past the capacity, and a refused extension changes nothing.
TEST(SampleBuffer, GrowsInPlaceUpToItsCapacity) {
    auto b = SampleBuffer::reserve(40'000'000).value();  // 160 MB of address space, three steps of memory
    EXPECT_TRUE(b.empty());
    float * first = b.extend(1000);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 1000; ++i) first[i] = static_cast<float>(i);
    float * next = b.extend(30'000'000);
    ASSERT_EQ(next, first + 1000);
    next[29'999'999] = 1.0f;  // the far end is usable
    EXPECT_EQ(b.extend(9'999'001), nullptr);
    EXPECT_EQ(b.size(), 30'001'000u);
    EXPECT_NE(b.extend(9'999'000), nullptr);
    EXPECT_EQ(b.size(), b.capacity());
    b.truncate(500);
    EXPECT_EQ(b.samples().data(), first);
    EXPECT_EQ(b.samples().back(), 499.0f);
    SampleBuffer moved = std::move(b);
    EXPECT_EQ(moved.size(), 500u);
    EXPECT_EQ(b.size(), 0u);
}

TEST(MediaFile, ChecksBeforeOpening) {
    const auto dir = test::process_dir() / "checks";
    fs::remove_all(dir);
    fs::create_directories(dir / "folder.wav");
    test::write_bytes(dir / "tone.WAV", std::string(100, 'x'));
    test::write_bytes(dir / "notes.txt", "hello");
    test::write_bytes(dir / "noext", "hello");
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    fs::create_symlink(dir / "tone.WAV", dir / "link.mp3");

    struct Case {
        const char * name;
        fs::path path;
        std::uint64_t max_bytes;
        const char * key;  // nullptr: opens
    };
    const Case cases[] = {
        {"empty path", "", kMaxMediaFileBytes, "error.file.path_required"},
        {"missing", dir / "missing.mp3", kMaxMediaFileBytes, "error.file.not_found"},
        {"missing folder on the way", dir / "nope" / "a.mp3", kMaxMediaFileBytes, "error.file.not_found"},
        {"a folder", dir / "folder.wav", kMaxMediaFileBytes, "error.file.not_found"},
        {"a FIFO is never opened", dir / "pipe.wav", kMaxMediaFileBytes, "error.file.not_found"},
        {"text extension", dir / "notes.txt", kMaxMediaFileBytes, "error.file.unsupported_format"},
        {"no extension", dir / "noext", kMaxMediaFileBytes, "error.file.unsupported_format"},
        {"over the size limit", dir / "tone.WAV", 99, "error.file.read_failed"},
        {"upper-case extension at the limit", dir / "tone.WAV", 100, nullptr},
        {"symbolic link to a media file", dir / "link.mp3", kMaxMediaFileBytes, nullptr},
        // The system calls would read the name up to the NUL: the text file, taken for a WAV.
        {"a NUL byte before the extension", (dir / "notes.txt").string() + std::string(1, '\0') + ".wav", kMaxMediaFileBytes,
         "error.file.not_found"},
    };
    for (const auto & c : cases) {
        auto f = MediaFile::open(c.path, c.max_bytes);
        if (!c.key) {
            ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().to_log_string();
            EXPECT_EQ(f->size(), 100u) << c.name;
            continue;
        }
        ASSERT_FALSE(f.has_value()) << c.name;
        EXPECT_EQ(f.error().error_key, c.key) << c.name << ": " << f.error().to_log_string();
    }
}

}  // namespace
}  // namespace quorvel::transcribe
