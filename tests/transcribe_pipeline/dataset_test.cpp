/*
 * Checks how recorded samples become training data on disk: the WAV encoding, the JSON line that
 * describes a sample, and the writer that puts both in a folder. WAV files are decoded by Python's
 * wave module, so the encoder is not judged by its own code. The writer tests read dataset.jsonl
 * back and follow the audio name in a line to the file beside it. Each test works in its own
 * folder under the process directory.
 */
#include "transcribe/pipeline/dataset.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_program.h"
#include "speech.h"

namespace quorvel::transcribe {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file as Python's `wave` module reads it: its parameters and its samples.
nlohmann::json read_with_python(const fs::path & wav) {
    // The script's printed JSON ends up in this file next to the WAV, and slurp then reads it for
    // parsing.
    const auto out = wav.string() + ".json";
    const std::string script =
        "import json, struct, sys, wave\n"
        "w = wave.open(sys.argv[1], 'rb')\n"
        "n = w.getnframes()\n"
        "frames = struct.unpack('<%dh' % n, w.readframes(n))\n"
        "print(json.dumps({'channels': w.getnchannels(), 'width': w.getsampwidth(), 'rate': w.getframerate(),\n"
        "                  'comp': w.getcomptype(), 'samples': list(frames)}))\n";
    EXPECT_EQ(test::run_program({QUORVEL_PYTHON, "-c", script, wav.string()}, out), 0);
    return nlohmann::json::parse(slurp(out));
}

TEST(Dataset, WavReadBackByPython) {
    const auto dir = test::process_dir() / "wav";
    fs::create_directories(dir);
    const std::vector<float> samples{0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -1.5f, std::nanf(""), 1e-6f, -0.99999f};
    for (const std::uint32_t rate : {16000u, 48000u}) {
        const auto path = dir / ("a" + std::to_string(rate) + ".wav");
        ASSERT_TRUE(save_wav(path, samples, rate).has_value());
        const auto got = read_with_python(path);
        EXPECT_EQ(got["channels"], 1);
        EXPECT_EQ(got["width"], 2);
        EXPECT_EQ(got["rate"], rate);  // kept as captured, never resampled
        EXPECT_EQ(got["comp"], "NONE");
        // Samples are scaled by 32767, cut toward zero and clamped to 16 bits: 0.5 gives 16383.5
        // and so 16383, while -1.5 gives -49150.5 and is held at -32768. NaN becomes 0.
        EXPECT_EQ(got["samples"], (nlohmann::json{0, 16383, -16383, 32767, -32767, 32767, -32768, 0, 0, -32766}));
    }
    const auto empty = dir / "empty.wav";
    ASSERT_TRUE(save_wav(empty, {}, 44100).has_value());
    EXPECT_TRUE(read_with_python(empty)["samples"].empty());

    // The parent folder does not exist, and save_wav reports that instead of creating it.
    const auto refused = save_wav(dir / "missing" / "x.wav", samples, 16000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("创建 WAV 文件失败: No such file or directory")) << refused.error();
}

TEST(Dataset, LinesAreOneEscapedJsonObjectEach) {
    EXPECT_EQ(dataset_line("a.wav", "原文", "你好"), "{\"audio\":\"a.wav\",\"raw_text\":\"原文\",\"text\":\"你好\"}\n");
    EXPECT_EQ(dataset_line("a.wav", "say \"hi\"\\", "line\nbreak\ttab\x01"),
              "{\"audio\":\"a.wav\",\"raw_text\":\"say \\\"hi\\\"\\\\\",\"text\":\"line\\nbreak\\ttab\\u0001\"}\n");
    EXPECT_EQ(dataset_line("a.wav", "", ""), "{\"audio\":\"a.wav\",\"raw_text\":\"\",\"text\":\"\"}\n");
    // A stray invalid byte does not lose the sample.
    EXPECT_EQ(nlohmann::json::parse(dataset_line("a.wav", "x", "bad\xff"))["text"], "bad\xEF\xBF\xBD");
}

TEST(Dataset, WriterNumbersFilesAndRecreatesItsDirectory) {
    const auto dir = test::process_dir() / "writer" / "dataset";
    // Removing the parent as well means the first write has to create two levels of folders.
    fs::remove_all(dir.parent_path());
    DatasetWriter writer;
    writer.write(dir, {{0.1f, 0.2f}, 48000, "第一", "第一"});
    writer.write(dir, {{0.3f}, 16000, "", "raw"});  // an empty final text is still a sample
    fs::remove_all(dir);                           // removed while the program runs
    writer.write(dir, {{0.4f}, 16000, "第三\n\"行\"", "第三"});

    const std::regex name(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{3}_(\d+)\.wav)");
    const auto lines = slurp(dir / "dataset.jsonl");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);  // the first two went with the old folder
    const auto j = nlohmann::json::parse(lines);
    std::smatch m;
    const auto audio = j["audio"].get<std::string>();
    ASSERT_TRUE(std::regex_match(audio, m, name)) << audio;
    EXPECT_EQ(m[1], "2");  // the counter goes on whatever the folder holds
    // The text holds a line break, yet the file has one newline: the break is stored escaped and
    // comes back on parsing.
    EXPECT_EQ(j["text"], "第三\n\"行\"");
    EXPECT_TRUE(fs::exists(dir / audio));
}

TEST(Dataset, ConcurrentWritesNeverInterleave) {
    const auto dir = test::process_dir() / "concurrent" / "dataset";
    fs::remove_all(dir);
    DatasetWriter writer;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Long texts, one letter per thread, make mixed writes show: a line torn by another
            // thread would fail to parse below.
            for (int i = 0; i < 10; ++i)
                writer.write(dir, {std::vector<float>(160, 0.1f), 16000, std::string(500, 'a' + t), "r"});
        });
    for (auto & th : threads) th.join();
    std::ifstream in(dir / "dataset.jsonl");
    std::string line;
    std::set<std::string> names;
    while (std::getline(in, line)) names.insert(nlohmann::json::parse(line)["audio"].get<std::string>());
    // The set drops duplicates, so 4 threads times 10 writes give 40 only if no two samples share
    // a file name.
    EXPECT_EQ(names.size(), 40u);
    for (const auto & n : names) EXPECT_TRUE(fs::exists(dir / n)) << n;
}

}  // namespace
}  // namespace quorvel::transcribe
