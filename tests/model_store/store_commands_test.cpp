/*
 * Drives the model store's commands the way the page would, by name and with JSON arguments, and
 * checks the results, the error texts and the files left on disk. The Fixture builds a ModelStore
 * over a scratch directory and keeps its command rows; call looks a row up and runs it on the
 * runtime. The tests cover deleting, moving, opening the store, and the listing for downloads by
 * hand. Deleting and moving share the store lock and are refused while recording, so several tests
 * also check that the lock is free afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "model_store/commands.h"
#include "model_store/manual_download.h"
#include "model_store/migration.h"
#include "support.h"

using namespace msupport;
using quorvel::ipc::CommandSpec;
using quorvel::ipc::Failure;
using quorvel::ipc::Mode;

namespace store_commands_test {
using nlohmann::json;
namespace {

// Holds everything a command touches, so a test can change the recording flag, the settings or the
// base directory between calls. ms is a pointer because it is built in the constructor body, after
// the store directory exists and the launcher has been picked.
struct Fixture {
    Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
    fs::path root = scratch_dir();
    fs::path store = root / "store";
    ModelLocation location;
    FakeSettings settings;
    std::atomic<bool> recording{false};
    ModelStoreOptions options;
    std::shared_ptr<quorvel::events::RecordingSink> sink = std::make_shared<quorvel::events::RecordingSink>();
    std::unique_ptr<ModelStore> ms;
    std::vector<CommandSpec> rows;
    const ModelSpec & rec = spec_named(small_catalog(), "rec");
    const ModelSpec & other = spec_named(small_catalog(), "other");
    const ModelSpec & vad = spec_named(small_catalog(), "vad");
    const ModelSpec & punc = spec_named(small_catalog(), "punc");

    FakeProcessLauncher fake_launcher;

    // Without an argument the recording fake is used, so no test opens a real window by accident.
    // A launcher passed in stays the caller's and must outlive the fixture.
    explicit Fixture(quorvel::platform::system::ProcessLauncher * launcher = nullptr) {
        fs::create_directories(store);
        location.set_base_dir(store);
        ms = std::make_unique<ModelStore>(small_catalog(), location, settings, quorvel::events::Events(sink),
                                          [this] { return recording.load(); },
                                          launcher ? *launcher : fake_launcher, rt, options);
        // The rows act on this ModelStore, so they are made only after ms is set.
        rows = commands(*ms);
    }

    // An unknown name fails the test but still returns a successful null, so a caller that goes on
    // to use value() does not throw.
    quorvel::ipc::Result call(std::string_view name, const json & args = json::object()) {
        for (const auto & r : rows)
            if (r.name == name) return quorvel::testing::call_row(r, args, rt);
        ADD_FAILURE() << "no command " << name;
        return json();
    }
};

// A failure carries either plain text or a CommandError with a key. Success or the other kind
// gives a marker that equals no expected text, so the comparison fails readably instead of
// throwing.
std::string text_failure(const quorvel::ipc::Result & r) {
    if (r || !std::holds_alternative<std::string>(r.error())) return "<not a text failure>";
    return std::get<std::string>(r.error());
}

// The same for keyed errors: only the key is compared, since the key is what the page turns into a
// message.
std::string error_key(const quorvel::ipc::Result & r) {
    if (r || !std::holds_alternative<quorvel::error::CommandError>(r.error())) return "<not a CommandError>";
    return std::get<quorvel::error::CommandError>(r.error()).error_key;
}

TEST(StoreCommands, TableRowsAndModes) {
    Fixture f;
    std::map<std::string, Mode> modes;
    // Collected into a map so the check does not depend on the order of the rows; a command added
    // to or dropped from the table fails it.
    for (const auto & r : f.rows) modes[r.name] = r.mode;
    EXPECT_EQ(modes, (std::map<std::string, Mode>{{"download_model_by_type", Mode::Async},
                                                  {"delete_asr_model", Mode::Async},
                                                  {"set_model_store_dir", Mode::Async},
                                                  {"get_model_store_dir", Mode::Sync},
                                                  {"open_model_store_dir", Mode::Sync},
                                                  {"selected_model_needs_download", Mode::Sync}}));
    EXPECT_EQ(f.call("get_model_store_dir").value(), json(f.store.string()));
    EXPECT_EQ(f.call("selected_model_needs_download").value(), json(true));
    // Type names are matched with their exact case, so a lower-case first letter is an unknown
    // variant.
    EXPECT_NE(text_failure(f.call("delete_asr_model", {{"modelType", "paraformerChinese"}})).find("unknown variant"),
              std::string::npos);
    EXPECT_EQ(text_failure(f.call("set_model_store_dir", json::object())),
              "command set_model_store_dir missing required key path");
    // The object form of a model type, as the speech-model commands take it.
    EXPECT_EQ(f.call("delete_asr_model", {{"modelType", {{"FunAsrNano", nullptr}}}}).value(), json(nullptr));
    // The object form must hold exactly one type; two keys would leave it open which model to
    // delete.
    EXPECT_TRUE(text_failure(f.call("delete_asr_model", {{"modelType", {{"FunAsrNano", nullptr}, {"Qwen3Asr1_7B", nullptr}}}}))
                    .starts_with("invalid args `modelType` for command `delete_asr_model`: "));
    // The value beside the type name must be null, so a 1 there is refused before any download
    // starts.
    EXPECT_TRUE(text_failure(f.call("download_model_by_type", {{"modelType", {{"FunAsrNano", 1}}}}))
                    .starts_with("invalid args `modelType` for command `download_model_by_type`: "));
}

TEST(StoreCommands, DeleteRemovesOnlyTheTypesOwnModel) {
    Fixture f;
    put_complete(f.store, f.rec);
    put_complete(f.store, f.vad);
    put_complete(f.store, f.punc);
    // A leftover of an interrupted download lies in the same folder and has to go with it, as the
    // check that the whole rec folder is gone shows.
    write_file(f.store / "rec" / "a.bin.part", "x");
    EXPECT_EQ(f.call("delete_asr_model", {{"modelType", "ParaformerChinese"}}).value(), json(nullptr));
    EXPECT_FALSE(fs::exists(f.store / "rec"));
    // vad and punc are used by other types as well, so deleting ParaformerChinese must leave them.
    EXPECT_TRUE(f.vad.is_complete_in(f.store));
    EXPECT_TRUE(f.punc.is_complete_in(f.store));

    // Never downloaded: nothing to remove, still a success.
    EXPECT_EQ(f.call("delete_asr_model", {{"modelType", "FunAsrNano"}}).value(), json(nullptr));

    // A removal that fails is reported by key only.
    fs::create_directories(f.store / "other" / "o.gguf");
    // A directory stands where the file o.gguf belongs, which makes the removal fail.
    EXPECT_EQ(error_key(f.call("delete_asr_model", {{"modelType", "FunAsrNano"}})), "settings.delete_model_failed");
    // The failing path must release the lock too, or the next delete, move or download would wait
    // forever.
    EXPECT_FALSE(f.ms->store_lock().locked());

    f.location.set_base_dir(std::nullopt);
    // With no store directory the command reports the same key, not a success for having found
    // nothing.
    EXPECT_EQ(error_key(f.call("delete_asr_model", {{"modelType", "FunAsrNano"}})), "settings.delete_model_failed");
}

TEST(StoreCommands, RecordingRefusesDeleteAndMoveBeforeAndAfterWaitingForTheLock) {
    Fixture f;
    put_complete(f.store, f.rec);
    f.recording = true;
    // The flag is already set, so this is the first check, made before any waiting. Delete answers
    // with a key and move with finished text, which is why the two helpers differ.
    EXPECT_EQ(error_key(f.call("delete_asr_model", {{"modelType", "ParaformerChinese"}})),
              "settings.model_busy_recording");
    EXPECT_EQ(text_failure(f.call("set_model_store_dir", {{"path", (f.root / "new").string()}})),
              "正在录音中，无法迁移模型位置");
    f.recording = false;

    // A recording that starts while the command waits behind another store operation is respected.
    auto held = f.ms->store_lock().lock();
    // Both commands pass the first check while recording is off and then queue behind the held
    // lock, so only the second check can stop them.
    auto del = std::async(std::launch::async, [&] { return f.call("delete_asr_model", {{"modelType", "ParaformerChinese"}}); });
    auto move = std::async(std::launch::async, [&] { return f.call("set_model_store_dir", {{"path", (f.root / "new").string()}}); });
    // Gives both threads time to reach the lock. A thread that is slower meets the first check
    // instead and ends with the same refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(del.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Must come before the unlock: the other way round, a waiting command could take the lock and
    // start work while the flag is still off.
    f.recording = true;
    held.unlock();
    EXPECT_EQ(error_key(del.get()), "settings.model_busy_recording");
    EXPECT_EQ(text_failure(move.get()), "正在录音中，无法迁移模型位置");
    // Neither command may have touched anything: the model is whole and the target directory was
    // not even created.
    EXPECT_TRUE(f.rec.is_complete_in(f.store));
    EXPECT_FALSE(fs::exists(f.root / "new"));
    EXPECT_FALSE(f.ms->store_lock().locked());
}

TEST(StoreMove, SameDirectoryWrittenDifferentlyChangesNothing) {
    Fixture f;
    put_complete(f.store, f.rec);
    fs::create_directory_symlink(f.store, f.root / "alias");
    // Three spellings of one directory: a trailing slash, a symlink, and a leading blank with
    // doubled slashes. Comparing the strings would take each for a new place, and the cleanup
    // after a move could then hit the only copy.
    for (const auto & p : {f.store.string() + "/", (f.root / "alias").string(), " " + f.store.string() + "//"}) {
        SCOPED_TRACE(p);
        const auto r = f.call("set_model_store_dir", {{"path", p}}).value();
        // The answer gives the store's existing path, not the one typed, and no restart is asked
        // for because nothing changed.
        EXPECT_EQ(r, quorvel::Json({{"path", f.store.string()}, {"migratedModelCount", 0}, {"restartRequired", false}}));
    }
    // The setting is not rewritten either, so the alias does not replace the path on record.
    EXPECT_EQ(f.settings.saves, 0);
    EXPECT_TRUE(f.rec.is_complete_in(f.store));
}

TEST(StoreMove, RefusalsLeaveTheStoreAlone) {
    Fixture f;
    EXPECT_EQ(text_failure(f.call("set_model_store_dir", {{"path", " \u3000"}})), "模型保存位置不能为空");
    // A target below the current store would put the new store inside the tree being cleaned up,
    // so it is refused before anything is copied.
    EXPECT_EQ(text_failure(f.call("set_model_store_dir", {{"path", (f.store / "sub").string()}})),
              "新模型保存位置不能位于旧模型目录内部");
    EXPECT_EQ(f.settings.saves, 0);
    EXPECT_EQ(f.location.base_dir().value(), f.store);

    // Saving the setting fails: copies stay in the new place, the store stays where it was.
    put_complete(f.store, f.vad);
    // Makes the save fail after the copying is done. The order copy, save, switch, clean up is
    // what keeps the old store usable here.
    f.settings.save_error = "写入设置失败: disk full";
    EXPECT_EQ(text_failure(f.call("set_model_store_dir", {{"path", (f.root / "new").string()}})),
              "写入设置失败: disk full");
    EXPECT_EQ(f.location.base_dir().value(), f.store);
    EXPECT_TRUE(f.vad.is_complete_in(f.store));
    // The copies are left in place, and a second attempt can count them as already there.
    EXPECT_TRUE(f.vad.is_complete_in(f.root / "new"));

    f.location.set_base_dir(std::nullopt);
    // Without a current store there is nothing to move from, so the command stops even though the
    // target is usable.
    EXPECT_EQ(text_failure(f.call("set_model_store_dir", {{"path", (f.root / "new").string()}})), "无法获取模型保存位置");
}

// One full move with each kind of leftover: complete models, a user's own file, partial downloads
// and a wrong file in the target.
TEST(StoreMove, CopiesVerifiesSwitchesAndCleansUp) {
    Fixture f;
    put_complete(f.store, f.rec);
    put_complete(f.store, f.vad);
    write_file(f.store / "rec" / "notes.txt", "the user's own file");
    write_file(f.store / "other" / "o.gguf.part", content(300));  // incomplete: stays behind
    write_file(f.store / "vad" / "v.bin.part", "stale");
    const auto target = f.root / "moved";
    // A wrong-sized file already in the target is replaced.
    write_file(target / "rec" / "a.bin", content(999));

    const auto r = f.call("set_model_store_dir", {{"path", target.string()}}).value();
    // Two models are counted, rec and vad; other has only a .part file and is left out.
    EXPECT_EQ(r, quorvel::Json({{"path", target.string()}, {"migratedModelCount", 2}, {"restartRequired", true}}));
    EXPECT_EQ(f.location.base_dir().value(), target);
    EXPECT_EQ(f.settings.cache_dir, target.string());
    EXPECT_TRUE(f.rec.is_complete_in(target));
    EXPECT_TRUE(f.vad.is_complete_in(target));
    // The 999-byte file was one byte short of 1000, so it was replaced and not taken for a
    // finished copy.
    EXPECT_EQ(read_file(target / "rec" / "a.bin"), content(1000));
    EXPECT_FALSE(fs::exists(target / "other"));
    // Only files named in the catalogue are carried over, so the user's notes stay where they
    // were.
    EXPECT_FALSE(fs::exists(target / "rec" / "notes.txt"));

    // Old store: the copied files are gone; everything that was not copied stays.
    EXPECT_FALSE(fs::exists(f.store / "rec" / "a.bin"));
    EXPECT_FALSE(fs::exists(f.store / "rec" / "b.bin"));
    // Cleanup goes file by file and not by folder; removing the whole rec folder would take the
    // user's notes with it.
    EXPECT_TRUE(fs::exists(f.store / "rec" / "notes.txt"));
    EXPECT_FALSE(fs::exists(f.store / "vad" / "v.bin"));
    EXPECT_TRUE(fs::exists(f.store / "vad" / "v.bin.part"));
    EXPECT_TRUE(fs::exists(f.store / "other" / "o.gguf.part"));
    // The old store directory itself is kept, since it still holds files that were not moved.
    EXPECT_TRUE(fs::exists(f.store));

    // Moving to a parent of the current store is accepted.
    const auto nested = f.root / "a" / "b";
    fs::create_directories(nested);
    // Points the same ModelStore at a nested directory directly, without a command, to set up the
    // second move.
    f.location.set_base_dir(nested);
    put_complete(nested, f.punc);
    // Here the old store lies inside the new one, the reverse of the refused case. The new copy
    // goes to a/punc and the old one is at a/b/punc, so they do not collide.
    const auto up = f.call("set_model_store_dir", {{"path", (f.root / "a").string()}}).value();
    EXPECT_EQ(up["migratedModelCount"], 1);
    EXPECT_TRUE(f.punc.is_complete_in(f.root / "a"));
    // This folder held nothing but copied files, so it goes once it is empty, unlike rec above
    // with its notes.
    EXPECT_FALSE(fs::exists(nested / "punc"));
}

TEST(StoreMove, NothingCompleteToCarryStillMovesTheStore) {
    Fixture f;
    // Ten bytes where 1000 are expected: rec is present but not complete, so it is not carried.
    write_file(f.store / "rec" / "a.bin", content(10));
    const auto target = f.root / "fresh";
    const auto r = f.call("set_model_store_dir", {{"path", target.string()}}).value();
    // A count of 0 is still a success with a restart, in contrast to the same-directory case,
    // because the store now points elsewhere.
    EXPECT_EQ(r, quorvel::Json({{"path", target.string()}, {"migratedModelCount", 0}, {"restartRequired", true}}));
    EXPECT_EQ(f.settings.cache_dir, target.string());
    EXPECT_EQ(f.location.base_dir().value(), target);
    // The partial file is neither copied nor deleted, so nothing is lost.
    EXPECT_TRUE(fs::exists(f.store / "rec" / "a.bin"));
    EXPECT_FALSE(fs::exists(target / "rec"));
}

TEST(StoreMove, CleanupNeverDeletesWhatItDidNotCopy) {
    Fixture f;
    const auto target = f.root / "target";
    // rec is already complete in the target as a separate copy; vad is reached there through a link
    // to the old store's own directory, so "both" copies are one.
    put_complete(f.store, f.rec);
    put_complete(target, f.rec);
    put_complete(f.store, f.vad);
    fs::create_directories(target);
    // Through this link the target's vad and the old store's vad are the same files, so deleting
    // the "old" copy would destroy the new one.
    fs::create_directory_symlink(f.store / "vad", target / "vad");

    const auto r = f.call("set_model_store_dir", {{"path", target.string()}}).value();
    // Models already complete in the target count as migrated, although no file was copied in this
    // run.
    EXPECT_EQ(r["migratedModelCount"], 2);
    EXPECT_TRUE(f.vad.is_complete_in(target));  // the only copy survives
    EXPECT_TRUE(f.rec.is_complete_in(target));
    EXPECT_TRUE(f.rec.is_complete_in(f.store));  // not copied, so not deleted
}

TEST(StoreMove, CopyFailuresNameTheStep) {
    const auto root = scratch_dir();
    const auto old_dir = root / "old";
    put_complete(old_dir, spec_named(small_catalog(), "vad"));
    // The target entry directory cannot be created: a file sits in its place.
    write_file(root / "new" / "vad", "file");
    // Calls the copy step directly, without the command around it, so each failure comes back as
    // its own text with the model or file in brackets.
    auto r = copy_complete_models(small_catalog(), old_dir, root / "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("创建目标模型目录失败(vad): ")) << r.error();

    // An incomplete target file that cannot be removed.
    fs::create_directories(root / "new2" / "vad" / "v.bin" / "inner");
    // v.bin in the target is a directory with something in it, so removing it as a single file
    // fails and the copy must stop there.
    r = copy_complete_models(small_catalog(), old_dir, root / "new2");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("清理不完整目标文件失败(v.bin): ")) << r.error();
    // After both failures the source is still complete: the copy step never takes from the old
    // directory.
    EXPECT_TRUE(spec_named(small_catalog(), "vad").is_complete_in(old_dir));
}

TEST(OpenStoreDir, CreatesTheStoreAndPassesItAsOneArgument) {
    Fixture f;
    // The name holds a blank, a semicolon and a command substitution. Any step that put it into a
    // shell line would split it or run part of it.
    const auto store = f.root / "my models; touch pwned $(id)";
    f.location.set_base_dir(store);
    ASSERT_EQ(f.call("open_model_store_dir").value(), json(nullptr));
    EXPECT_TRUE(fs::is_directory(store));  // created before it is shown
    // Exactly one launch, with the path whole and unquoted as the only argument.
    ASSERT_EQ(f.fake_launcher.calls().size(), 1u);
    EXPECT_EQ(f.fake_launcher.calls()[0].program, "xdg-open");
    EXPECT_EQ(f.fake_launcher.calls()[0].args, std::vector<std::string>{store.string()});

    // The launcher's own error text is passed on after a fixed prefix, so the user sees the cause.
    f.fake_launcher.failure = "No such file or directory (os error 2)";
    EXPECT_EQ(text_failure(f.call("open_model_store_dir")), "打开目录失败: No such file or directory (os error 2)");
    write_file(f.root / "blocker", "x");
    f.location.set_base_dir(f.root / "blocker" / "s");
    // The fake launcher is still set to fail, yet the error is the one for creating the directory,
    // so creation comes first and the opener is not reached.
    EXPECT_TRUE(text_failure(f.call("open_model_store_dir")).starts_with("创建模型目录失败: "));
}

TEST(OpenStoreDir, RealOpenerGetsAnArgumentVectorNotAShellLine) {
    const auto root = scratch_dir();
    const auto out = root / "argv.txt";
    // Stands in for the desktop's opener and appends each argument it receives on a line of its
    // own, so a path split at its blanks would show up as several lines.
    write_file(root / "bin" / "xdg-open",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out.string() + "'; done\n");
    fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
    // Copied to a string because the next call changes the variable that getenv points into.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (root.string() + "/bin:" + old_path).c_str(), 1);
    quorvel::platform::system::PosixProcessLauncher launcher;
    // The launcher is declared before the fixture, so it is destroyed after it.
    Fixture f(&launcher);
    const auto store = root / "my models; touch pwned $(id)";
    f.location.set_base_dir(store);
    const auto r = f.call("open_model_store_dir");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(r.has_value());
    // The opener may still be running when the command returns, so this waits up to two seconds
    // (200 times 10 ms) for its output.
    for (int i = 0; i < 200 && read_file(out).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(out), store.string() + "\n");
    // This file would exist if the "touch pwned" in the name had been run; the current directory
    // is checked as well because a shell would start there.
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// A download by hand: each file of a model type with its folder in the store, its source on the
// hub and its exact size; a file counts as there only when it is complete.
TEST(ManualDownload, NamesEachFilesFolderSourceAndSizeAndWhetherItIsThere) {
    Fixture f;
    const fs::path bundled = f.root / "bundled";
    f.location.set_bundled_dir(bundled);
    write_file(f.store / "rec" / "a.bin", content(1000));
    write_file(f.store / "rec" / "b.bin", content(299));  // one byte short: an interrupted copy
    put_complete(bundled, f.vad);                         // shipped with the app
    // These rows are made apart from the fixture's own table, so they are run by position with
    // call_row and not through call.
    const auto rows = manual_download_commands(*f.ms, f.fake_launcher);
    const auto answer = quorvel::testing::call_row(rows.at(0), json::object(), f.rt);
    ASSERT_TRUE(answer) << "get_model_files failed";
    EXPECT_EQ(rows.at(0).name, "get_model_files");
    // One entry for each model type, including types with nothing on disk.
    ASSERT_EQ(answer->size(), f.ms->available_models().size());
    const auto & paraformer = (*answer)[0];
    EXPECT_EQ(paraformer["modelType"], "ParaformerChinese");
    std::vector<std::string> dirs;
    for (const auto & d : paraformer["folders"]) dirs.push_back(d["dirName"]);
    EXPECT_EQ(dirs, (std::vector<std::string>{"rec", "vad", "punc"})) << "the catalogue's order";
    const auto & rec = paraformer["folders"][0];
    // An incomplete model is shown with its folder in the store, since that is where files fetched
    // by hand belong.
    EXPECT_EQ(rec["folder"], (f.store / "rec").string());
    EXPECT_EQ(rec["source"], std::string(kDefaultHubUrl) + "/models/org/rec-model");
    EXPECT_EQ(rec["complete"], false);
    ASSERT_EQ(rec["files"].size(), 2u);
    EXPECT_EQ(rec["files"][0]["path"], "a.bin");
    EXPECT_EQ(rec["files"][0]["size"], 1000);
    EXPECT_EQ(rec["files"][0]["url"], hub_file_url(kDefaultHubUrl, f.rec, f.rec.files[0]));
    // Presence is judged per file: a.bin has its full 1000 bytes, while b.bin with 299 of 300
    // still has to be fetched.
    EXPECT_EQ(rec["files"][0]["present"], true);
    EXPECT_EQ(rec["files"][1]["present"], false);
    const auto & vad = paraformer["folders"][1];
    EXPECT_EQ(vad["folder"], (bundled / "vad").string()) << "found complete where it was shipped";
    EXPECT_EQ(vad["complete"], true);
    EXPECT_EQ(paraformer["folders"][2]["files"][0]["present"], false);
}

// Only a catalogue entry's own folder opens (made first): a name is never a path of the page's.
TEST(ManualDownload, OpensOnlyACatalogueEntrysFolder) {
    Fixture f;
    const auto rows = manual_download_commands(*f.ms, f.fake_launcher);
    // Runs the second row with the given arguments; the name check that follows guards the
    // position.
    auto open = [&](const json & args) { return quorvel::testing::call_row(rows.at(1), args, f.rt); };
    EXPECT_EQ(rows.at(1).name, "open_model_folder");
    ASSERT_EQ(open({{"dirName", "punc"}}).value(), json(nullptr));
    // The folder did not exist before, so the command made it: a user can open it and drop files
    // in before anything was downloaded.
    EXPECT_TRUE(fs::is_directory(f.store / "punc"));
    ASSERT_EQ(f.fake_launcher.calls().size(), 1u);
    EXPECT_EQ(f.fake_launcher.calls()[0].args, std::vector<std::string>{(f.store / "punc").string()});
    // Joined to the store, "punc/.." would be the store itself and the first name would lead out
    // of it. Names are matched against the catalogue, so none of them becomes a path.
    for (const char * name : {"../../etc", "", "punc/.."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(text_failure(open({{"dirName", name}})), std::string("未知的模型目录: ") + name);
    }
    // Still the one launch from above: the refused names never got as far as the opener.
    EXPECT_EQ(f.fake_launcher.calls().size(), 1u);
    EXPECT_FALSE(open(json::object()).has_value());
}

}  // namespace
}  // namespace store_commands_test
