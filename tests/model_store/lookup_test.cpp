/*
 * Checks which copy of a model is found and what is still to be downloaded, using a small
 * catalogue and files of exact sizes. Each test lays out files in a store and a bundled directory,
 * then asks ModelLocation or ModelStore about them. Completeness is judged by file size, so a file
 * that is too short or too long counts as missing. The store and settings are changed between
 * calls on the same objects, so the answers have to follow the current state.
 */
#include <gtest/gtest.h>

#include "support.h"

using namespace msupport;

namespace {

// Members are built in declaration order, so the location, settings, sink and runtime must stay
// above ms, which is constructed from them. The constructor body only names the two directories;
// the tests create what they need in them.
struct Fixture {
    fs::path root = scratch_dir();
    fs::path store = root / "store";
    fs::path bundled = root / "bundled";
    ModelLocation location;
    FakeSettings settings;
    std::shared_ptr<quorvel::events::RecordingSink> sink = std::make_shared<quorvel::events::RecordingSink>();
    Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    ModelStore ms{small_catalog(), location, settings, quorvel::events::Events(sink), [] { return false; }, idle_launcher(), rt};
    const ModelSpec & rec = spec_named(small_catalog(), "rec");
    const ModelSpec & vad = spec_named(small_catalog(), "vad");
    const ModelSpec & punc = spec_named(small_catalog(), "punc");

    Fixture() {
        location.set_base_dir(store);
        location.set_bundled_dir(bundled);
    }
};

TEST(Lookup, StoreComesBeforeShippedModels) {
    Fixture f;
    put_complete(f.bundled, f.vad);
    write_file(f.store / "vad" / "v.bin", content(10));  // incomplete copy in the store
    // The ten bytes in the store do not make vad complete, so they must not hide the complete
    // bundled copy.
    EXPECT_EQ(f.location.find_model_dir(f.vad), f.bundled / "vad");

    put_complete(f.store, f.vad);
    EXPECT_EQ(f.location.find_model_dir(f.vad), f.store / "vad");

    // rec is in neither place, and the lookup gives no directory rather than a place where it
    // could go.
    EXPECT_EQ(f.location.find_model_dir(f.rec), std::nullopt);
}

TEST(Lookup, PendingFilesAndDownloadSizeCountWhatTheStoreLacks) {
    Fixture f;
    const auto type = AsrModelType::ParaformerChinese;
    // Nothing is on disk, so the full 1690 bytes are due: 1300 for rec, 240 for vad and 150 for
    // punc.
    EXPECT_EQ(f.ms.download_size(type), 1000u + 300u + 40u + 200u + 150u);
    EXPECT_FALSE(f.ms.is_ready(type));

    // vad complete only among the shipped models: nothing of it is pending.
    put_complete(f.bundled, f.vad);
    // rec: a.bin complete, b.bin one byte too long (counts in full); a .part does not reduce anything.
    write_file(f.store / "rec" / "a.bin", content(1000));
    write_file(f.store / "rec" / "b.bin", content(301));
    write_file(f.store / "punc" / "p.bin.part", content(100));

    // Only files that are missing or have the wrong size are listed, in catalogue order. a.bin is
    // skipped although its model is incomplete.
    const auto pending = f.ms.pending_files(type, f.store);
    std::vector<std::string> names;
    for (const auto & p : pending) names.push_back(p.spec->dir_name + "/" + p.file->path);
    EXPECT_EQ(names, (std::vector<std::string>{"rec/b.bin", "punc/p.bin"}));
    // The 301-byte b.bin costs its full 300 again and the 100-byte .part saves nothing, so the sum
    // is 450, not 350.
    EXPECT_EQ(f.ms.download_size(type), 300u + 150u);

    put_complete(f.store, f.rec);
    put_complete(f.store, f.punc);
    EXPECT_TRUE(f.ms.is_ready(type));
    EXPECT_EQ(f.ms.download_size(type), 0u);
}

TEST(Lookup, WithoutAStoreNothingIsPendingButShippedModelsStillCount) {
    Fixture f;
    f.location.set_base_dir(std::nullopt);
    // A size of 0 does not mean ready here: without a store there is no place to download to, so
    // nothing can be pending.
    EXPECT_EQ(f.ms.download_size(AsrModelType::ParaformerChinese), 0u);
    EXPECT_EQ(f.ms.get_model_store_dir().error(), "无法获取模型保存位置");
    EXPECT_EQ(f.ms.open_model_store_dir().error(), "无法获取模型保存位置");
    put_complete(f.bundled, f.rec);
    put_complete(f.bundled, f.vad);
    // rec and vad are enough for SenseVoiceSmall, and bundled copies alone satisfy it even with no
    // store.
    EXPECT_TRUE(f.ms.is_ready(AsrModelType::SenseVoiceSmall));
}

TEST(Lookup, SelectedModelNeedsDownloadReadsTheSettingStrictly) {
    Fixture f;
    put_complete(f.store, f.rec);
    put_complete(f.store, f.vad);
    // SenseVoice needs rec+vad (complete); the Paraformer types need punc as well (missing).
    const std::vector<std::pair<std::string, bool>> cases = {
        {"SenseVoiceSmall", false},
        {"ParaformerEnglish", true},
        {"paraformerenglish", true},  // not a name: read as ParaformerChinese
        {"", true},
        {"FunAsrNano", true},  // its own model is missing
    };
    for (const auto & [name, expected] : cases) {
        SCOPED_TRACE(name);
        // The setting is changed behind the same ModelStore, so each call must read it afresh.
        f.settings.model_type = name;
        EXPECT_EQ(f.ms.selected_model_needs_download(), expected);
    }
    // With punc in place the unknown name reports no download, which shows it is treated as a real
    // type and not as permanently missing.
    f.settings.model_type = "paraformerenglish";
    put_complete(f.store, f.punc);
    EXPECT_FALSE(f.ms.selected_model_needs_download());
}

TEST(Lookup, ModelListEntries) {
    Fixture f;
    put_complete(f.store, f.rec);
    put_complete(f.store, f.vad);
    const auto list = f.ms.available_models();
    ASSERT_EQ(list.size(), 6u);
    // The order is pinned first because the checks below pick entries by index: 0, 1, 3 and 5.
    std::vector<std::string> order;
    for (const auto & m : list) order.push_back(std::string(asr_model_type::to_name(m.model_type)));
    EXPECT_EQ(order, (std::vector<std::string>{"ParaformerChinese", "ParaformerEnglish", "ParaformerChineseContextual",
                                               "SenseVoiceSmall", "FunAsrNano", "Qwen3Asr1_7B"}));
    const auto sense = list[3].to_json();
    EXPECT_EQ(sense["isDownloaded"], true);
    EXPECT_EQ(sense["downloadSize"], 0);
    EXPECT_EQ(sense["languages"], nlohmann::json({"zh", "en", "yue", "ja", "ko"}));
    EXPECT_EQ(list[0].to_json()["downloadSize"], 150);  // only punc is missing
    EXPECT_EQ(list[5].languages.size(), 30u);
    // ParaformerEnglish has no language list; an empty one is a valid entry.
    EXPECT_TRUE(list[1].languages.empty());
}

}  // namespace
