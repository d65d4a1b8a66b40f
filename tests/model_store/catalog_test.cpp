/*
 * Pins down how a model specification relates to files on disk: when its files count as complete,
 * how a partial download is named, and what removal deletes. It also checks which models the
 * built-in catalogue requires for each recognition type. The disk tests build a small tree under a
 * scratch directory, call the specification on that base, then look at the result or at what
 * remains.
 */
#include <gtest/gtest.h>

#include "support.h"

using namespace msupport;

namespace {

struct FileCase {
    const char * name;
    // Gets the final path and the declared size; the model directory may not exist yet, so cases
    // that create links make it first.
    std::function<void(const fs::path & file, std::uint64_t size)> make;
    bool complete;
};

TEST(Catalog, CompletenessIsExactSizeOfARegularFileThroughLinks) {
    const ModelSpec spec{"m", "o/m", "v1", {{"x.bin", 64}}};
    const std::vector<FileCase> cases = {
        {"exact size", [](auto f, auto n) { write_file(f, content(n)); }, true},
        {"one byte longer", [](auto f, auto n) { write_file(f, content(n + 1)); }, false},
        {"one byte shorter", [](auto f, auto n) { write_file(f, content(n - 1)); }, false},
        {"missing", [](auto, auto) {}, false},
        {"directory of that name", [](auto f, auto) { fs::create_directories(f); }, false},
        {"link to a right-sized file",
         [](auto f, auto n) {
             // Two levels up from base/m/x.bin is base itself, so the link's target lies outside
             // the model directory.
             write_file(f.parent_path().parent_path() / "elsewhere.bin", content(n));
             fs::create_directories(f.parent_path());
             fs::create_symlink(f.parent_path().parent_path() / "elsewhere.bin", f);
         },
         true},
        {"link to a short file",
         [](auto f, auto n) {
             write_file(f.parent_path().parent_path() / "elsewhere.bin", content(n - 1));
             fs::create_directories(f.parent_path());
             fs::create_symlink(f.parent_path().parent_path() / "elsewhere.bin", f);
         },
         false},
        {"dangling link",
         [](auto f, auto) {
             fs::create_directories(f.parent_path());
             // A relative target resolves from the link's own directory, here m/nowhere.bin, which
             // no case creates.
             fs::create_symlink("nowhere.bin", f);
         },
         false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Taken inside the loop because create_symlink throws if x.bin is left over from an
        // earlier case.
        const auto base = scratch_dir();
        // 64 must match the size in spec, so the near misses write 65 and 63 bytes.
        c.make(base / "m" / "x.bin", 64);
        // Extra files beside the catalogue's never matter.
        write_file(base / "m" / "x.bin.part", "partial");
        EXPECT_EQ(spec.is_complete_in(base), c.complete);
    }
}

TEST(Catalog, PartPathAppendsToTheFileName) {
    EXPECT_EQ(part_path("/s/qwen3-asr-1.7b-q5-k-m/Qwen3-ASR-1.7B-Q5_K_M.gguf"),
              fs::path("/s/qwen3-asr-1.7b-q5-k-m/Qwen3-ASR-1.7B-Q5_K_M.gguf.part"));
    EXPECT_EQ(part_path("config.yaml"), fs::path("config.yaml.part"));
}

TEST(Catalog, RequiredModelsOfTheShippedCatalogue) {
    const auto & c = builtin_catalog();
    ASSERT_EQ(c.all().size(), 8u);
    const std::string punc = "punc_ct-transformer_zh-cn-common-vocab272727-onnx";
    const std::string vad = "speech_fsmn_vad_zh-cn-16k-common-onnx";
    for (auto t : asr_model_type::kAllAsrModelTypes) {
        SCOPED_TRACE(std::string(asr_model_type::to_name(t)));
        const auto req = c.required_models(t);
        const bool paraformer = t == AsrModelType::ParaformerChinese || t == AsrModelType::ParaformerEnglish ||
                                t == AsrModelType::ParaformerChineseContextual;
        // Fatal on mismatch, since the lines below index req up to 2 for the Paraformer types.
        ASSERT_EQ(req.size(), paraformer ? 3u : 2u);
        // Compares addresses: the list must point at the catalogue's own entry, not at an equal
        // copy. The order is fixed too: recognition, voice activity, then punctuation.
        EXPECT_EQ(req[0], &c.recognition_model(t));
        EXPECT_EQ(req[1]->dir_name, vad);
        if (paraformer) {
            EXPECT_EQ(req[2]->dir_name, punc);
        }
    }
    // The largest file is what the streaming test sizes itself by.
    EXPECT_EQ(c.recognition_model(AsrModelType::Qwen3Asr1_7B).files.at(0).size, 1517290464u);
}

TEST(Catalog, RemoveFromDeletesCatalogueFilesAndPartsOnly) {
    const auto base = scratch_dir();
    const auto & rec = spec_named(small_catalog(), "rec");
    put_complete(base, rec);
    write_file(base / "rec" / "b.bin.part", "half");
    // Not a catalogue file, so it must survive and keep the directory from being removed.
    write_file(base / "rec" / "model.onnx", "mine");
    ASSERT_TRUE(rec.remove_from(base).has_value());
    EXPECT_FALSE(fs::exists(base / "rec" / "a.bin"));
    EXPECT_FALSE(fs::exists(base / "rec" / "b.bin"));
    EXPECT_FALSE(fs::exists(base / "rec" / "b.bin.part"));
    EXPECT_TRUE(fs::exists(base / "rec" / "model.onnx"));

    // Nothing left: the directory goes too; a second removal of nothing succeeds.
    fs::remove(base / "rec" / "model.onnx");
    put_complete(base, rec);
    ASSERT_TRUE(rec.remove_from(base).has_value());
    EXPECT_FALSE(fs::exists(base / "rec"));
    EXPECT_TRUE(rec.remove_from(base).has_value());
}

TEST(Catalog, RemoveFromStopsAtTheFirstRealFailure) {
    const auto base = scratch_dir();
    const auto & rec = spec_named(small_catalog(), "rec");
    write_file(base / "rec" / "a.bin", "x");
    // fs::remove would delete this empty directory, so the test passes only if removal refuses
    // anything that is a directory.
    fs::create_directories(base / "rec" / "b.bin");  // not removable as a file
    auto r = rec.remove_from(base);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(base / "rec" / "a.bin"));  // removed before the failure, stays removed
}

}  // namespace
