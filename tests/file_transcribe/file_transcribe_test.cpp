// File transcription end to end on test engines: a three-minute file of tone "words" with pauses,
// encoded by ffmpeg, comes back as time-stamped segments that read what was put there; progress
// rises to 100; a stop ends it with "转录已取消" and the next run works; the text stages run per
// segment and over the whole text.
#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "../transcribe_queue/log_capture.h"
#include "file_test_rig.h"
#include "transcribe/postprocess/segment_join.h"

namespace quorvel::transcribe::testing {
namespace {

using error::CommandError;

// One expected segment, with its bounds in seconds from the start of the file. The two pieces of
// the 26 s word carry the same bounds, because the plan does not say where the cut falls; the test
// knows them by their equal start_s.
struct Planned {
    double start_s;
    double end_s;
    std::string text;
};

// About three minutes: single words, two words 0.4 s apart (one segment), and one 26 s word that
// is longer than a segment may be (two segments). Pauses of 2.5 s to 3.5 s keep the others apart.
struct ThreeMinutes {
    std::vector<float> samples;
    std::vector<Planned> planned;

    ThreeMinutes() {
        // The fixed seed matters: the encoded file and the plan it is checked against come from
        // separately built objects, which have to hold the same audio.
        std::mt19937 rng(7);
        append_pause(samples, 1.0, rng);
        const double pauses[] = {2.5, 3.0, 3.5, 2.5};
        const double lengths[] = {2.0, 3.0, 1.5, 2.5, 4.0};
        // The length is checked before a word is added, so the last word and its pause may run
        // past 178 s. The long word at k = 12 starts at about 67 s, well before that.
        for (int k = 0; samples.size() < 178 * 16000; ++k) {
            const double start = static_cast<double>(samples.size()) / 16000;
            if (k == 12) {
                append_tone(samples, 2, 26.0, rng);
                const double end = static_cast<double>(samples.size()) / 16000;
                planned.push_back({start, end, "丙"});
                planned.push_back({start, end, "丙"});  // the second piece of the same stretch
            } else if (k % 5 == 3) {
                append_tone(samples, k % 4, 1.2, rng);
                append_pause(samples, 0.4, rng);
                append_tone(samples, (k + 1) % 4, 1.2, rng);
                planned.push_back({start, static_cast<double>(samples.size()) / 16000,
                                   std::string(kToneWord[k % 4]) + kToneWord[(k + 1) % 4]});
            } else {
                append_tone(samples, k % 4, lengths[k % 5], rng);
                planned.push_back({start, static_cast<double>(samples.size()) / 16000, kToneWord[k % 4]});
            }
            append_pause(samples, pauses[k % 4], rng);
        }
    }
};

fs::path three_minute_mp3() {
    // The static local builds and encodes the file on the first call, and later tests in the
    // process reuse it. The checks inside are EXPECT because ASSERT returns without a value, which
    // a function returning a path cannot do.
    static const fs::path path = [] {
        const ThreeMinutes audio;
        const auto wav = test::process_dir() / "three.wav";
        const auto mp3 = test::process_dir() / "three.mp3";
        EXPECT_TRUE(test::write_wav(wav, audio.samples, 16000));
        // 44.1 kHz stereo: the decoder resamples and mixes down.
        EXPECT_TRUE(test::ffmpeg({"-i", wav.string(), "-ac", "2", "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "96k"}, mp3));
        return mp3;
    }();
    return path;
}

// Compares the whole error, not just its message, so a stop must also carry the code 0 and the key
// "error.unknown" that from_text gives. A failed ASSERT leaves this helper but not the calling
// test.
void expect_cancelled(const FileTranscribeResult & r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CommandError::from_text("转录已取消"));
}

TEST(FileTranscribe, ThreeMinuteFileReadsAsPlannedWithRisingProgress) {
    const ThreeMinutes plan;
    Rig rig;
    rig.load(std::make_shared<ToneAsr>());
    const auto result = rig.command(three_minute_mp3());
    ASSERT_TRUE(result.has_value()) << result.error().to_log_string();

    const auto & segs = result->segments;
    // This has to stop the test on a mismatch, since the loop below uses the same index for both
    // lists.
    ASSERT_EQ(segs.size(), plan.planned.size());
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto & p = plan.planned[i];
        EXPECT_EQ(segs[i].text, p.text);
        EXPECT_LT(segs[i].start_ms, segs[i].end_ms);
        if (i > 0) {
            // Equality is allowed because the two pieces of the long word may meet at the cut.
            EXPECT_LE(segs[i - 1].end_ms, segs[i].start_ms);
        }
        // Pieces of one long stretch share its bounds between them; the others start with their
        // speech (the first with 200 ms of lead-in) and end within the detector's trailing silence.
        const bool second_piece = i > 0 && plan.planned[i - 1].start_s == p.start_s;
        const bool first_piece = i + 1 < segs.size() && plan.planned[i + 1].start_s == p.start_s;
        if (!second_piece) {
            // The accepted start runs from 500 ms before the planned one up to the planned one
            // itself. The first word begins at 1.0 s, so its segment may start anywhere from 500
            // ms to 1000 ms.
            EXPECT_NEAR(static_cast<double>(segs[i].start_ms), p.start_s * 1000 - 250, 250);
        }
        // The end of the first piece depends on where the steady tone is cut, so just the 20 s
        // limit can be checked.
        if (first_piece) {
            EXPECT_LE(segs[i].end_ms - segs[i].start_ms, 20000u);
        } else {
            // The accepted end runs from 100 ms before the planned one to 900 ms after it. A word
            // that ends at 3.0 s may give a segment that ends between 2900 ms and 3900 ms.
            EXPECT_NEAR(static_cast<double>(segs[i].end_ms), p.end_s * 1000 + 400, 500);
        }
        texts.push_back(segs[i].text);
    }
    EXPECT_EQ(result->full_text, join_transcribed_segments(texts, false));

    const auto events = rig.sink->payloads("transcribe_progress");
    ASSERT_GE(events.size(), segs.size());
    std::uint32_t last = 0;
    // The percentage may repeat from one event to the next but must not fall, and currentText
    // stays empty in this kind of run.
    for (const auto & e : events) {
        EXPECT_EQ(e["currentText"], "");
        EXPECT_GE(e["percent"].get<std::uint32_t>(), last) << e;
        last = e["percent"];
    }
    EXPECT_EQ(events.back()["percent"], 100);
    EXPECT_EQ(events.back()["stage"], "转录完成");
    EXPECT_EQ(events.back()["totalSegments"], segs.size());
    // Every engine call stayed within what a segment may span.
    for (auto n : rig.asr->sizes()) EXPECT_LE(n, 320000u);
}

TEST(FileTranscribe, StopEndsTheRunAndTheNextRunWorks) {
    Rig rig;
    auto engine = std::make_shared<ToneAsr>();
    // Atomic because the hook that counts may run on another thread than the test.
    std::atomic<int> calls{0};
    // The stop is requested from within the third engine call, so it arrives while a segment is
    // being recognised and not between two of them.
    engine->during = [&] {
        if (++calls == 3) rig.files.cancel();
    };
    rig.load(engine);
    const auto file = three_minute_mp3();
    expect_cancelled(rig.command(file));
    EXPECT_EQ(calls.load(), 3) << "no segment is recognised after the stop";
    // The stop reaches the engine while it runs, so a decoder that can stop does so at its next step.
    EXPECT_EQ(engine->stops(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(rig.gate.task_snapshot().busy, false) << "the file lease is back";

    // A cancel while nothing runs is not kept for the next run either.
    engine->during = {};
    // The run after this must complete in full. If the request were remembered, that run would end
    // at once with the cancelled error.
    rig.files.cancel();
    const auto again = rig.command(file);
    ASSERT_TRUE(again.has_value()) << again.error().to_log_string();
    EXPECT_EQ(again->segments.size(), ThreeMinutes().planned.size());

    // A stop requested while decoding ends the run before any recognition.
    calls = 0;
    // The job is built by hand and given to run directly, so that its stop predicate can be true
    // from the first time it is asked. The get() waits for the outcome.
    auto job = FileJob{.path = file, .cancelled = [] { return true; }};
    expect_cancelled(rig.rt.spawn(rig.files.run(job)).get());
    EXPECT_EQ(calls.load(), 0);
}

TEST(FileTranscribe, TextStagesPerSegmentThenOverTheWhole) {
    std::mt19937 rng(3);
    std::vector<float> audio;
    append_pause(audio, 0.5, rng);
    // Pauses of 2.0 s are too long to join, so the three words make three segments and three
    // engine calls, one for each entry of a case's said list.
    for (int k = 0; k < 3; ++k) {
        append_tone(audio, k, 1.5, rng);
        append_pause(audio, 2.0, rng);
    }
    const auto wav = test::process_dir() / "stages.wav";
    ASSERT_TRUE(test::write_wav(wav, audio, 16000));

    struct Case {
        const char * name;
        asr_model_type::AsrModelType type;
        bool fillers;
        bool numbers;
        std::vector<std::string> said;  // the engine's answer per segment
        std::vector<std::string> segments;
        std::string full;
    };
    // The expected texts are written as they stand before the dictionary runs; the loop applies
    // the replacement to them. In the Paraformer case "世界。" is therefore finally expected as
    // "天下。", both in its segment and in the full text. An answer that is blank still costs an
    // engine call but leaves no segment, which is why the numerals case has three answers and two
    // segments.
    const Case cases[] = {
        {"plain engine: spacing join", asr_model_type::AsrModelType::SenseVoiceSmall, false, false, {"hello there", "嗯 好的", "world"},
         {"hello there", "嗯 好的", "world"}, "hello there嗯 好的world"},
        {"fillers per segment, only the first at the start", asr_model_type::AsrModelType::SenseVoiceSmall, true, false,
         {"嗯，今天", "嗯，然后", "那个那个好"}, {"今天", "然后", "那个好"}, "今天然后那个好"},
        {"numerals over the whole and each segment", asr_model_type::AsrModelType::SenseVoiceSmall, false, true,
         {"一百二十个", "", "三点五"}, {"120个", "3.5"}, "120个3.5"},
        {"paraformer: punctuation per segment, plain join", asr_model_type::AsrModelType::ParaformerChinese, false, false,
         {"你好", "世界", "你好世界"}, {"你好。", "世界。", "你好世界。"}, "你好。世界。你好世界。"},
        {"blank answers leave no segment", asr_model_type::AsrModelType::SenseVoiceSmall, false, false, {" ", "甲", "  "}, {"甲"}, "甲"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.state.filter_filler_words.set(c.fillers);
        rig.state.convert_chinese_number.set(c.numbers);
        replace_dict::ReplaceDictConfig dict;
        (void)dict.insert("世界", "天下");
        rig.replacements.publish(std::make_shared<const replace_dict::ReplaceDictRuntime>(
            replace_dict::ReplaceDictRuntime::compile(dict).value()));
        // Every word ends a sentence.
        auto punctuation = std::make_shared<PunctuationEngine>(
            std::unordered_map<std::string, std::int32_t>{{"<unk>", 0}},
            std::vector<std::string>{"<unk>", "_", "，", "。", "？", "、"});
        // Each class is an index into the list of marks above: 1 is "_", which adds nothing, and 3
        // is "。". Setting just the last one ends each text with a full stop, so "你好" becomes
        // "你好。".
        punctuation->set_classifier([](const std::vector<std::int32_t> & ids) {
            std::vector<std::uint64_t> classes(ids.size(), 1);
            classes.back() = 3;
            return std::expected<std::vector<std::uint64_t>, std::string>(classes);
        });
        // Every case gets this engine, yet the SenseVoice cases expect no added marks: the model
        // type decides whether punctuation runs, not whether an engine is at hand. The captured
        // shared_ptr keeps the engine alive for as long as the rig holds the function.
        rig.punctuation = [punctuation] { return std::expected<std::shared_ptr<PunctuationEngine>, std::string>(punctuation); };
        auto engine = std::make_shared<ToneAsr>(c.type);
        std::atomic<std::size_t> call{0};
        // Answers are handed out in call order whatever the audio holds, so a case depends on its
        // segments being recognised one after another from the start of the file.
        engine->script = [&](const std::vector<float> &) { return std::expected<std::string, std::string>(c.said[call++]); };
        rig.load(engine);

        const auto r = rig.command(wav);
        ASSERT_TRUE(r.has_value()) << r.error().to_log_string();
        EXPECT_EQ(call.load(), 3u);
        std::vector<std::string> got;
        for (const auto & s : r->segments) got.push_back(s.text);
        // The dictionary runs last, over both.
        auto replaced = [](std::string s) {
            // "世界" is 6 bytes in UTF-8, three for each character, and replace counts bytes. The
            // search can restart from the beginning because "天下" does not contain the word, so the
            // loop ends.
            for (auto at = s.find("世界"); at != std::string::npos; at = s.find("世界")) s.replace(at, 6, "天下");
            return s;
        };
        std::vector<std::string> want;
        for (const auto & s : c.segments) want.push_back(replaced(s));
        EXPECT_EQ(got, want);
        EXPECT_EQ(r->full_text, replaced(c.full));
    }
}

TEST(FileTranscribe, AnIncompleteGgufResultIsRetriedInHalves) {
    std::mt19937 rng(5);
    std::vector<float> audio;
    append_pause(audio, 0.5, rng);
    append_tone(audio, 0, 1.5, rng);
    append_pause(audio, 0.3, rng);  // the quiet point the halves are cut at
    append_tone(audio, 1, 1.5, rng);
    append_pause(audio, 1.0, rng);
    const auto wav = test::process_dir() / "gguf.wav";
    ASSERT_TRUE(test::write_wav(wav, audio, 16000));

    Rig rig;
    auto engine = std::make_shared<ToneAsr>(asr_model_type::AsrModelType::FunAsrNano);
    // More than three seconds at once is too much for it.
    engine->script = [](const std::vector<float> & s) -> EngineText {
        // 48,000 samples are 3 s. The two words and the 0.3 s between them last 3.3 s, or 52,800
        // samples, so the joined segment is refused, while either half, at about 1.65 s of speech,
        // fits.
        if (s.size() > 48000) return std::unexpected(EngineError(EngineErrorKind::Incomplete, "识别结果不完整"));
        return ToneAsr::name_tones(s);
    };
    rig.load(engine);
    const auto r = rig.command(wav);
    ASSERT_TRUE(r.has_value()) << r.error().to_log_string();
    // The halves are a matter of recognition alone: their texts are put together again and the
    // caller still sees one segment.
    ASSERT_EQ(r->segments.size(), 1u);
    EXPECT_EQ(r->segments[0].text, "甲乙");
    const auto sizes = engine->sizes();
    // The three calls are the whole span, which fails, and then its two halves.
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_GT(sizes[0], 48000u);
    EXPECT_EQ(sizes[1] + sizes[2], sizes[0]) << "the halves cover the span";

    // Other engines' failures are not retried.
    Rig onnx;
    auto sense = std::make_shared<ToneAsr>(asr_model_type::AsrModelType::SenseVoiceSmall);
    // The script is the same as before, so the model type is the one difference that can prevent
    // the retry.
    sense->script = engine->script;
    onnx.load(sense);
    const auto failed = onnx.command(wav);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().error_key, "error.transcribe.process_failed");
    EXPECT_EQ(sense->sizes().size(), 1u);

    // The retry follows the error's kind, not its text: a plain failure that reads the same is not retried.
    Rig plain;
    auto same_text = std::make_shared<ToneAsr>(asr_model_type::AsrModelType::FunAsrNano);
    // This error is built from the text alone, without the Incomplete kind that the first engine
    // gave along with the same words.
    same_text->script = [](const std::vector<float> &) -> EngineText { return std::unexpected(EngineError("识别结果不完整")); };
    plain.load(same_text);
    ASSERT_FALSE(plain.command(wav).has_value());
    EXPECT_EQ(same_text->sizes().size(), 1u);
}

TEST(FileTranscribe, FailuresCarryTheirKeys) {
    const auto dir = test::process_dir() / "failures";
    fs::create_directories(dir);
    std::mt19937 rng(1);
    std::vector<float> quiet;
    append_pause(quiet, 3.0, rng);
    ASSERT_TRUE(test::write_wav(dir / "quiet.wav", quiet, 16000));
    // The extension is an accepted one, so this file gets past the extension check and fails when
    // it is decoded.
    test::write_bytes(dir / "notes.mp3", "not audio at all\n");
    ASSERT_TRUE(test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=1", "-c:v", "mpeg4"}, dir / "mute.mp4"));
    std::vector<float> tone;
    append_tone(tone, 1, 2.0, rng);
    append_pause(tone, 1.0, rng);
    ASSERT_TRUE(test::write_wav(dir / "tone.wav", tone, 16000));

    // A case may change the rig through setup or limit the decoded samples through max_samples;
    // the defaults leave the rig as it was loaded.
    struct Case {
        const char * name;
        fs::path path;
        const char * key;
        int code;
        std::function<void(Rig &)> setup = {};
        std::uint64_t max_samples = 0;
    };
    // Three different causes share the key for missing speech: a video with no audio track, a file
    // of faint noise, and an engine that answers with empty text. The budget case fails because
    // tone.wav holds 3 s, or 48,000 samples, against a limit of 16,000.
    const Case cases[] = {
        {"missing file", dir / "missing.wav", "error.file.not_found", 5010},
        {"unsupported extension", dir / "notes.txt", "error.file.unsupported_format", 5011,
         [&](Rig &) { test::write_bytes(dir / "notes.txt", "x"); }},
        {"not audio", dir / "notes.mp3", "error.transcribe.audio_decode_failed", 4001},
        {"video without sound", dir / "mute.mp4", "error.transcribe.no_speech_detected", 4004},
        {"only faint noise", dir / "quiet.wav", "error.transcribe.no_speech_detected", 4004},
        {"engine answers nothing", dir / "tone.wav", "error.transcribe.no_speech_detected", 4004,
         [](Rig & r) { r.asr->script = [](auto &) { return std::expected<std::string, std::string>(""); }; }},
        {"engine fails", dir / "tone.wav", "error.transcribe.process_failed", 4003,
         [](Rig & r) {
             r.asr->script = [](auto &) { return std::expected<std::string, std::string>(std::unexpected("boom")); };
         }},
        {"no engine loaded", dir / "tone.wav", "error.transcribe.model_load_failed", 4002,
         [](Rig & r) { r.rt.spawn(r.engines.unload()).get(); }},
        {"over the memory budget", dir / "tone.wav", "error.transcribe.resource_limit", 4006, {}, 16000},
        {"a NUL byte in the path", (dir / "tone.wav").string() + std::string(1, '\0') + "\n[INFO] forged.wav",
         "error.file.not_found", 5010},
    };
    // The capture starts before the loop so that it holds the records of all the cases, including
    // the path with the NUL byte.
    quorvel::testing::LogCapture logs;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.max_samples);
        rig.load(std::make_shared<ToneAsr>());
        // Setup has to come after the load: the unload case needs an engine to remove, and the
        // scripts are set on the engine just loaded.
        if (c.setup) c.setup(rig);
        const auto r = rig.command(c.path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().error_key, c.key) << r.error().to_log_string();
        EXPECT_EQ(r.error().code, c.code);
        // A failure must give the file lease back as a success does, or the gate would go on
        // reporting a running task.
        EXPECT_FALSE(rig.gate.task_snapshot().busy);
    }
    // A path reaches the log escaped, on its own line.
    bool escaped = false;
    for (const auto & record : logs.finish()) {
        EXPECT_EQ(record.message.find('\0'), std::string::npos) << record.message;
        // The raw string looks for the escapes as visible characters, a backslash followed by u{0}
        // and a backslash followed by n. One matching record is enough, hence the |=.
        escaped |= record.message.find(R"(\u{0}\n[INFO] forged.wav)") != std::string::npos;
    }
    EXPECT_TRUE(escaped);
    // The gate's own words reach the page.
    Rig refused;
    { auto startup = refused.gate.startup_lease(); }
    // No engine was loaded on this rig, and its startup lease has been taken and dropped again.
    // The refusal must arrive with the gate's message unchanged, not as one of the keyed errors
    // above.
    const auto r = refused.command(dir / "tone.wav");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CommandError::from_text("模型不可用，请先选择模型"));
}

}  // namespace
}  // namespace quorvel::transcribe::testing
