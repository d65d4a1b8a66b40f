// The updater against a loopback HTTPS server with a test CA: a signed archive installs and the
// app restarts; a tampered archive, a wrong key, plain HTTP, an untrusted server, a manifest nested
// too deep, an archive without the program and an install folder that is not the app's own are
// refused and leave the installation (and whatever lies beside it) as it was. Plus minisign
// verification, archive unpacking, the swap's way back and the manifest's rules on their own.
#include "update_rig.h"

namespace quorvel::updater {
namespace {

// Follows one update from end to end: check answers with a rid, download_and_install takes that
// rid back and reports on a channel, and the resulting folder is compared entry by entry.
TEST_F(Updates, SignedArchiveInstallsWithProgressAndTheAppRestarts) {
    const auto archive = new_release();
    publish(archive, "1.7.0");
    Rig rig(options());
    auto check = rig.call("plugin:updater|check");
    ASSERT_TRUE(check.ok) << check.value;
    EXPECT_EQ(check.value["currentVersion"], "1.6.2");
    EXPECT_EQ(check.value["version"], "1.7.0");
    // The manifest's notes and pub_date come back as body and date.
    EXPECT_EQ(check.value["body"], "更快的识别");
    EXPECT_EQ(check.value["date"], "2026-03-01T08:00:00Z");
    EXPECT_EQ(check.value["rawJson"]["version"], "1.7.0");
    ASSERT_TRUE(check.value["rid"].is_number_unsigned());

    // The channel number is the test's own choice; the same 7 reads the messages back below.
    auto done = rig.call("plugin:updater|download_and_install", {{"rid", check.value["rid"]}, {"onEvent", {{"__quorvelChannel", 7u}}}});
    ASSERT_TRUE(done.ok) << done.value;
    bool closed = false;
    const auto events = rig.shell.channel_messages(7, &closed);
    // Started, at least one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), quorvel::Json({{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
    std::size_t received = 0;
    // The first and last events are checked on their own, so with five events i runs from 1 to 3.
    // How the download is cut into chunks is left open; their sum must be the archive's size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress");
        received += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, archive.size());
    EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
    EXPECT_TRUE(closed);

    // The map is compared whole, so a leftover lib/libold.so would fail here. The listing is
    // sorted, marks folders with a trailing slash and does not name itself.
    EXPECT_EQ(tree(install_),
              (std::map<std::string, std::string>{{"quorvel", "new program"},
                                                  {"lib", "<dir>"},
                                                  {"lib/libnew.so", "new library"},
                                                  {"share", "<dir>"},
                                                  {"share/quorvel", "<dir>"},
                                                  {"share/quorvel/notes.txt", "说明"},
                                                  {".quorvel-tree", "lib/\nlib/libnew.so\nquorvel\nshare/\nshare/quorvel/\nshare/quorvel/notes.txt\n"}}));
    // tree() does not see permissions, so the program's executable bit is checked separately.
    EXPECT_TRUE((fs::status(install_ / "quorvel").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_EQ(std::distance(fs::directory_iterator(install_.parent_path()), fs::directory_iterator{}), 1)
        << "no staging or old copy left beside the installation";
    EXPECT_TRUE(rig.call("plugin:process|restart").ok);
    EXPECT_TRUE(rig.shell.fake_process.restart_requested);
    // The listing written by the update must match what was unpacked: a file it missed would look
    // foreign and block the following update.
    EXPECT_TRUE(Updater(options()).check_install_dir()) << "the next update may replace the new tree";
}

// Each case starts from a good installation and spoils one thing. The refusal must come both
// through the plug-in and from install() called directly, with the same message and an unchanged
// disk.
TEST_F(Updates, OnlyTheAppsOwnInstallFolderIsReplaced) {
    publish(new_release(), "1.7.0");
    // Lies under root_, so the snapshot of root_ covers this folder too.
    const auto home = root_ / "home";
    struct Case {
        const char * what;
        std::function<void(UpdaterOptions &)> prepare;  // on the options and the folder they name
        // {dir} stands for the install folder, which is known only once prepare has run.
        std::string error;
    };
    const Case cases[] = {
        {"another program beside the executable", [](UpdaterOptions & o) { spit(o.install_dir / "other-tool", "not ours"); },
         "安装目录中有不是本程序安装的文件 {dir}/other-tool，为免删除它，已拒绝更新"},
        {"a file of someone else's in the app's subfolder",
         [](UpdaterOptions & o) { spit(o.install_dir / "lib" / "notes.txt", "the user's"); },
         "安装目录中有不是本程序安装的文件 {dir}/lib/notes.txt，为免删除它，已拒绝更新"},
        {"a link the app did not make", [](UpdaterOptions & o) { fs::create_symlink("quorvel", o.install_dir / "q"); },
         "安装目录中有不是本程序安装的文件 {dir}/q，为免删除它，已拒绝更新"},
        {"a listed name that is a folder now",
         [](UpdaterOptions & o) {
             // The name is still in the listing but its kind has changed from file to folder, so
             // comparing names alone would let it pass.
             fs::remove(o.install_dir / "lib/libold.so");
             fs::create_directory(o.install_dir / "lib/libold.so");
         },
         "安装目录中有不是本程序安装的文件 {dir}/lib/libold.so，为免删除它，已拒绝更新"},
        {"a folder the app was not installed into", [](UpdaterOptions & o) { fs::remove(o.install_dir / ".quorvel-tree"); },
         "{dir} 不是本程序自己的安装目录（缺少 .quorvel-tree）"},
        {"the program is not in it", [](UpdaterOptions & o) { o.program = "quorvel-cli"; },
         "安装目录 {dir} 中没有本程序 quorvel-cli"},
        {"~/.local/bin, however empty otherwise",
         [&](UpdaterOptions & o) {
             // The folder holds nothing but the program and a valid listing, so the refusal can
             // rest only on where it is.
             o.home_dir = home;
             o.install_dir = home / ".local/bin";
             spit(o.install_dir / "quorvel", "old program");
             // A failed ASSERT in here leaves the lambda, not the test.
             ASSERT_TRUE(write_tree_listing(o.install_dir));
         },
         "程序位于共享目录 {dir} 中，自动更新会影响其中的其他文件，已拒绝更新；请把程序安装在它自己的目录中"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // Lays out SetUp's tree again, as the previous case left its foreign files or a missing
        // listing behind.
        fs::remove_all(install_.parent_path());
        spit(install_ / "quorvel", "old program");
        spit(install_ / "lib" / "libold.so", "old library");
        ASSERT_TRUE(write_tree_listing(install_));
        auto o = options();
        c.prepare(o);
        // Taken after prepare, so the case's own changes belong to the expected state, and before
        // logging starts, so the log folder does not.
        const auto before = tree(root_);
        auto error = c.error;
        // Every message above contains the marker; without it find() would return npos and
        // replace() would throw.
        error.replace(error.find("{dir}"), 5, o.install_dir.string());

        logging::init({.dir = root_ / "logs", .to_stdout = false});
        Rig rig(o);
        auto check = rig.call("plugin:updater|check");
        ASSERT_TRUE(check.ok) << check.value;
        auto done = rig.call("plugin:updater|download_and_install", {{"rid", check.value["rid"]}});
        // The log is closed before it is read, so the refusal is in the file by then. The log
        // folder is removed again before the trees are compared.
        logging::shutdown();
        EXPECT_FALSE(done.ok);
        EXPECT_EQ(done.value, json(error));
        EXPECT_NE(slurp(root_ / "logs" / "quorvel.log").find(error), std::string::npos) << "the refusal is logged";
        fs::remove_all(root_ / "logs");
        // install() has to apply the folder's rules itself, without relying on the plug-in to have
        // asked first. archive_ is read without the lock because this thread is its only writer.
        const auto alone = Updater(o).install(*Updater(o).check().value(), archive_);
        EXPECT_EQ(alone ? "installed" : alone.error(), error) << "install on its own";
        EXPECT_EQ(tree(root_), before) << "nothing changed, the foreign files least of all";
    }
}

// A manifest's version reaches the log bounded and escaped: one once forged records (a line break,
// U+2028, U+202E) and a 900 KB one added 900 KB to the log at every start.
TEST_F(Updates, AHostileVersionReachesTheLogBoundedAndEscaped) {
    // Starts with a line break and then looks like a complete log record: written raw, it would
    // stand on a line of its own as if the updater had logged it.
    const std::string forged = "\n[2026-01-01][00:00:00][quorvel_lib::updater][INFO] [更新] 已安装版本 9.9.9";
    // The bytes E2 80 A8 and E2 80 AE are U+2028 and U+202E in UTF-8; the tail is 900 << 10 =
    // 921,600 letters.
    const std::string version = "1.7.0+" + forged + "\xE2\x80\xA8\xE2\x80\xAE" + std::string(900 << 10, 'v');
    publish(new_release(), "1.7.0");
    {
        std::lock_guard lock(mu_);
        // Only the manifest's version is replaced. The signature no longer fits it, which does not
        // matter because the test stops after the check.
        auto m = json::parse(manifest_);
        m["version"] = version;
        manifest_ = m.dump();
    }
    logging::init({.dir = root_ / "logs", .to_stdout = false});
    Rig rig(options());
    auto check = rig.call("plugin:updater|check");
    logging::shutdown();
    // The failure message is cut to 200 bytes, or it would print the whole version.
    ASSERT_TRUE(check.ok) << check.value.dump().substr(0, 200);
    EXPECT_EQ(check.value["version"], version) << "the page still gets it whole";
    const auto log = slurp(root_ / "logs" / "quorvel.log");
    fs::remove_all(root_ / "logs");
    // The doubled backslash means that the log must show the break as two characters, a backslash
    // and an n, on the same line as the real message.
    EXPECT_NE(log.find("[更新] 发现新版本 1.7.0+\\n[2026-01-01]"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find(forged), std::string::npos);
    EXPECT_EQ(log.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(log.find("\xE2\x80\xAE"), std::string::npos);
    // The whole log, not just this record, has to stay under 8,192 bytes.
    EXPECT_LT(log.size(), 8u << 10);
}

TEST_F(Updates, SignedArchiveWithoutTheProgramIsRefused) {
    // The parent folder is compared, so a staging folder left beside the installation would show
    // as well.
    const auto before = tree(install_.parent_path());
    struct Case {
        const char * what;
        std::vector<Entry> entries;
    };
    // The signature is valid in all four cases, so what refuses them is the content: the program
    // has to be at the top of the tree, a file, and executable. The last case has the right name
    // and mode 0755 but is a folder, so neither of those alone is enough.
    const Case cases[] = {
        {"no program at all", {{"./lib/", "", '5', 0755}, {"./lib/libnew.so", "new library", '0', 0644}}},
        {"the program one folder down", {{"./Quorvel/quorvel", "new program", '0', 0755}}},
        {"a program that cannot run", {{"./quorvel", "new program", '0', 0644}}},
        {"a folder in the program's place", {{"./quorvel/", "", '5', 0755}, {"./quorvel/x", "x", '0', 0755}}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is signed afresh with the trusted key and an acceptable comment, which takes
        // it past the signature checks.
        publish(gzip(tar(c.entries)), "1.7.0");
        Rig rig(options());
        auto check = rig.call("plugin:updater|check");
        ASSERT_TRUE(check.ok) << check.value;
        auto done = rig.call("plugin:updater|download_and_install", {{"rid", check.value["rid"]}});
        EXPECT_FALSE(done.ok);
        EXPECT_EQ(done.value, json("更新包中没有程序 quorvel"));
        EXPECT_EQ(tree(install_.parent_path()), before) << "no staging left, the installation as it was";
    }
}

// A parser that calls itself for each level could run out of stack on such input; the check must
// answer with an ordinary error instead.
TEST_F(Updates, AManifestNestedTooDeepIsAClearError) {
    const std::size_t levels = 300'000;  // 600 KB
    struct Case {
        const char * what;
        std::string manifest;
        std::string error;
    };
    // The text before the brackets is 23 characters long and its object is level 1. The 128th
    // bracket, in column 23 + 128 = 151, therefore opens level 129, the first beyond the limit.
    const Case cases[] = {
        {"one member 300,000 levels deep",
         R"({"version":"1.7.0","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}",
         "更新清单不是有效的 JSON: " + url("/update.json") + ": nesting deeper than 128 levels at line 1, column 151"},
        {"not JSON", R"({"version":)", "更新清单不是有效的 JSON: " + url("/update.json") + ": "},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        serve_manifest(c.manifest);
        Rig rig(options());
        auto check = rig.call("plugin:updater|check");
        ASSERT_FALSE(check.ok);
        // Only the start is compared, because in the second case the parser's own wording follows
        // the address.
        EXPECT_TRUE(check.value.get<std::string>().starts_with(c.error)) << check.value;
    }
}

// Replaces the rename step with one that fails on demand, so each point at which the swap can
// break off is reached without a real disk fault.
TEST(InstallSwap, APreviousTreeStaysUntilTheNewOneIsInPlace) {
    const auto base = quorvel::test::scratch_dir("swap");
    struct Case {
        const char * what;
        std::set<int> failing;  // which renames fail: 1 old tree aside, 2 new tree in, 3 old tree back
        // What the install folder holds afterwards; empty means that it is not there at all, which
        // tree() reports as an empty map.
        std::map<std::string, std::string> installed;
        bool old_kept;
        std::string error_prefix;
    };
    const std::map<std::string, std::string> old_tree{{"quorvel", "old"}}, new_tree{{"quorvel", "new"}};
    const Case cases[] = {
        {"all goes well", {}, new_tree, false, ""},
        {"the old tree cannot step aside", {1}, old_tree, false, "替换安装目录失败: "},
        {"the new tree cannot move in: the old one is put back", {2}, old_tree, false, "替换安装目录失败: "},
        {"nor can the old one go back: it is kept and named", {2, 3}, {}, true, "替换安装目录失败: "},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = base / "Quorvel", staging = base / "Quorvel.update", old = base / "Quorvel.old";
        // Every case starts with both trees in place and no old copy.
        fs::remove_all(base);
        spit(dir / "quorvel", "old");
        spit(staging / "quorvel", "new");
        int call = 0;
        // Renames are numbered as they happen; a number in the failing set returns an error and
        // leaves the disk alone, the others are real. With {2, 3} the old tree moves aside, the
        // new one cannot move in and the old one cannot return, so the install folder is missing
        // and Quorvel.old remains.
        auto r = swap_in_tree(staging, dir, old, [&](const fs::path & from, const fs::path & to) {
            return c.failing.contains(++call) ? std::make_error_code(std::errc::device_or_resource_busy) : rename_path(from, to);
        });
        EXPECT_EQ(r.has_value(), c.error_prefix.empty()) << (r ? "" : r.error());
        if (!r) {
            EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
        }
        EXPECT_EQ(tree(dir), c.installed);
        // The staging folder has to be gone after a failure too, not just after a successful swap,
        // where it has become the installation.
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_EQ(fs::exists(old), c.old_kept);
        if (c.old_kept) {
            EXPECT_EQ(tree(old), old_tree);
            // In this state the old copy is the user's only installation, so the error has to tell
            // where to find it.
            EXPECT_NE(r.error().find(old.string()), std::string::npos) << "the message says where it is";
        }
    }
}

TEST_F(Updates, TamperedArchiveOrWrongKeyIsRefusedAndNothingChanges) {
    const auto before = tree(install_);
    struct Case {
        const char * what;
        std::string signer;       // who signed
        bool tamper;              // the served archive differs from the signed one
        std::string key;          // the key the updater trusts
        std::string error;
    };
    // The two messages tell the causes apart: the right key over other bytes gives an invalid
    // signature, while a key other than the trusted one is reported as not matching, whichever
    // side has the wrong one.
    const Case cases[] = {
        {"tampered archive", "good", true, "good", "更新包签名校验失败: 签名无效"},
        {"signed with another key", "other", false, "good", "更新包签名校验失败: 签名与公钥不匹配"},
        {"updater trusts another key", "good", false, "other", "更新包签名校验失败: 签名与公钥不匹配"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const auto archive = new_release();
        auto served = archive;
        // One flipped bit in the middle keeps the length, so the size cannot give the change away.
        if (c.tamper) served[served.size() / 2] ^= 0x01;
        // The changed bytes are served while the signature is made over the untouched archive.
        publish(served, "1.7.0", c.signer, archive);
        Rig rig(options(c.key));
        auto check = rig.call("plugin:updater|check");
        ASSERT_TRUE(check.ok) << check.value;
        auto done = rig.call("plugin:updater|download_and_install", {{"rid", check.value["rid"]}});
        EXPECT_FALSE(done.ok);
        EXPECT_EQ(done.value, json(c.error));
        EXPECT_EQ(tree(install_), before);
        // The installation is still alone in its folder: no staging was left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(install_.parent_path()), fs::directory_iterator{}), 1);
    }
}

// The manifest is not signed; the trusted comment is. A replayed archive of an older (or the running)
// release, offered under a newer version, is refused after the download and before anything is
// unpacked, with the reason shown and logged.
TEST_F(Updates, AnArchiveSignedForAnotherVersionIsRefusedShownAndLogged) {
    const auto before = tree(install_.parent_path());
    struct Case {
        const char * what;
        std::string comment;  // what the signer wrote
        std::string error;
    };
    // Every case is offered as 1.7.0 to a 1.6.2 installation. The third has the right version, so
    // its platform alone refuses it; the last has no version field to compare.
    const Case cases[] = {
        {"an older release replayed", comment_for("1.6.1"),
         "已拒绝安装更新包: 更新包签名中的版本 1.6.1 与更新清单提供的版本 1.7.0 不一致"},
        {"the running release replayed", comment_for("1.6.2"),
         "已拒绝安装更新包: 更新包签名中的版本 1.6.2 与更新清单提供的版本 1.7.0 不一致"},
        {"another platform's archive", comment_for("1.7.0", "linux-aarch64"),
         "已拒绝安装更新包: 更新包签名中的平台 linux-aarch64 不是本机的 linux-x86_64"},
        {"minisign's own comment, no version", "timestamp:1767225600\tfile:Quorvel.tar.gz\thashed",
         "已拒绝安装更新包: 更新包签名的可信注释中没有版本号，无法确认它就是所提供的版本"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // The trusted key signs exactly the bytes that are served, so the signature itself holds
        // and the comment alone decides.
        publish(new_release(), "1.7.0", "good", std::nullopt, {}, c.comment);
        logging::init({.dir = root_ / "logs", .to_stdout = false});
        Rig rig(options());
        auto check = rig.call("plugin:updater|check");
        ASSERT_TRUE(check.ok) << check.value;
        // The check goes by the manifest and still offers the update; the signed comment is
        // compared in the second command.
        EXPECT_EQ(check.value["version"], "1.7.0") << "the manifest's claim";
        auto done = rig.call("plugin:updater|download_and_install", {{"rid", check.value["rid"]}});
        logging::shutdown();
        EXPECT_FALSE(done.ok);
        EXPECT_EQ(done.value, json(c.error));
        EXPECT_NE(slurp(root_ / "logs" / "quorvel.log").find(c.error), std::string::npos) << "the refusal is logged";
        fs::remove_all(root_ / "logs");
        EXPECT_EQ(tree(install_.parent_path()), before) << "nothing unpacked, the installation as it was";
    }
}

TEST_F(Updates, OnlyHttpsAndTrustedServersAreAsked) {
    publish(new_release(), "1.7.0");
    struct Case {
        const char * what;
        std::function<void(UpdaterOptions &)> change;
        std::string error_prefix;
    };
    // The first and last are refused on the configuration itself. The middle two fail during the
    // request, so only the part of the message before the transport's reason is compared.
    const Case cases[] = {
        {"http endpoint", [](UpdaterOptions & o) { o.endpoints = {"http://127.0.0.1:9/update.json"}; },
         "更新地址必须使用 HTTPS: http://127.0.0.1:9/update.json"},
        {"redirect to http", [](UpdaterOptions & o) { o.endpoints = {url("/to-http")}; }, "请求 " + url("/to-http") + " 失败: "},
        {"server not trusted", [](UpdaterOptions & o) { o.ca_file = root_ / "other-ca.pem"; }, "请求 " + url("/update.json") + " 失败: "},
        {"no endpoint", [](UpdaterOptions & o) { o.endpoints.clear(); }, "未配置更新地址"},
    };
    for (const auto & c : cases) {
        auto o = options();
        c.change(o);
        auto r = Updater(o).check();
        // A successful check may still hold no release, so the message looks at both levels before
        // it reads a version.
        ASSERT_FALSE(r) << c.what << ": " << (r && *r ? (*r)->version : "no update");
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.what << ": " << r.error();
    }
    // An archive offered over plain HTTP is refused before anything is downloaded.
    publish(new_release(), "1.7.0", "good", std::nullopt, "http://127.0.0.1:9/Quorvel.tar.gz");
    // The manifest itself comes over HTTPS here; the refusal is about the archive address in it,
    // and it already comes from check().
    auto r = Updater(options()).check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "更新地址必须使用 HTTPS: http://127.0.0.1:9/Quorvel.tar.gz");
    // Nothing newer: no update.
    publish(new_release(), "1.6.2");
    // The offer equals the running 1.6.2, so the check succeeds and answers null, which is not an
    // error.
    Rig rig(options());
    auto check = rig.call("plugin:updater|check");
    ASSERT_TRUE(check.ok) << check.value;
    EXPECT_TRUE(check.value.is_null());
    // The check above handed out no rid, so this number belongs to nothing.
    EXPECT_EQ(rig.call("plugin:updater|install", {{"rid", 12345}}).value, json("resource id invalid"));
}

// The result has two levels: an error when the manifest is unusable, and an empty value when it is
// fine but offers nothing newer.
TEST(Manifest, OffersOnlyANewerReleaseForThisPlatform) {
    auto manifest = [](json version, json platforms) {
        return json{{"version", version}, {"platforms", platforms}};
    };
    const json here = {{"linux-x86_64", {{"url", "https://u/a.tar.gz"}, {"signature", "s"}}}};
    // The star removes the outer level, so these two expect a valid manifest with no update in it:
    // the same version, then an older one.
    EXPECT_FALSE(*release_from_manifest(manifest("1.6.2", here), "linux-x86_64", "1.6.2"));
    EXPECT_FALSE(*release_from_manifest(manifest("1.6.1", here), "linux-x86_64", "1.6.2"));
    // A leading v is accepted, and the parts compare as numbers: 10 is newer than 2, although as
    // text "1.6.10" sorts before "1.6.2".
    auto r = release_from_manifest(manifest("v1.6.10", here), "linux-x86_64", "1.6.2");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->body, "") << "no notes";
    EXPECT_EQ((*r)->url, "https://u/a.tar.gz");
    struct Bad {
        json m;
        const char * error;
    };
    // The last two carry a newer version, so the version cannot be what stops them; the platform's
    // entry is missing in one and has no signature in the other.
    const Bad bad[] = {
        {json::object(), "更新清单缺少 version"},
        {manifest("latest", here), "更新清单的版本号无效: latest"},
        {manifest("1.7.0", {{"darwin-aarch64", here["linux-x86_64"]}}), "更新清单没有适用于 linux-x86_64 的更新包"},
        {manifest("1.7.0", {{"linux-x86_64", {{"url", "https://u"}}}}), "更新清单中 linux-x86_64 的条目缺少 url 或 signature"},
    };
    for (const auto & b : bad) {
        auto e = release_from_manifest(b.m, "linux-x86_64", "1.6.2");
        ASSERT_FALSE(e) << b.m;
        EXPECT_EQ(e.error(), b.error);
    }
}

// signed_release_of reads the fields from the comment and check_signed_release compares them with
// the offer, the running version and the platform; the table covers the errors of both.
TEST(SignedRelease, TheTrustedCommentMustNameTheOfferedNewerReleaseForThisPlatform) {
    struct Case {
        const char * what;
        std::string comment;
        std::string offered, current;
        std::string error;  // empty: accepted
    };
    // The signed version must equal the offered one as text, so v1.7.0 does not pass for 1.7.0
    // although a manifest may use the v. Equality is not enough: 1.6.2 signed and offered is
    // refused on 1.6.2, and so is 1.6.2-rc.1, since a pre-release ranks below its release. A key
    // given twice is an error, so neither value is silently preferred.
    const Case cases[] = {
        {"as packaging writes it", "timestamp:1\tfile:Q.tar.gz\tversion:1.7.0\tplatform:linux-x86_64", "1.7.0", "1.6.2", ""},
        {"spaces between the fields, others ignored", "Quorvel version:1.7.0-rc.2 platform:linux-x86_64 built:ci",
         "1.7.0-rc.2", "1.6.2", ""},
        {"an older release", "version:1.6.1 platform:linux-x86_64", "1.7.0", "1.6.2",
         "更新包签名中的版本 1.6.1 与更新清单提供的版本 1.7.0 不一致"},
        {"the same version spelt otherwise", "version:v1.7.0 platform:linux-x86_64", "1.7.0", "1.6.2",
         "更新包签名中的版本 v1.7.0 与更新清单提供的版本 1.7.0 不一致"},
        {"offered and signed, but not newer than the running one", "version:1.6.2 platform:linux-x86_64", "1.6.2", "1.6.2",
         "更新包签名中的版本 1.6.2 不比当前版本 1.6.2 新"},
        {"a pre-release of the running version", "version:1.6.2-rc.1 platform:linux-x86_64", "1.6.2-rc.1", "1.6.2",
         "更新包签名中的版本 1.6.2-rc.1 不比当前版本 1.6.2 新"},
        {"another platform", "version:1.7.0 platform:darwin-aarch64", "1.7.0", "1.6.2",
         "更新包签名中的平台 darwin-aarch64 不是本机的 linux-x86_64"},
        {"no version", "timestamp:1\tfile:Q.tar.gz\thashed", "1.7.0", "1.6.2",
         "更新包签名的可信注释中没有版本号，无法确认它就是所提供的版本"},
        {"a longer key is not the version", "myversion:1.7.0 platform:linux-x86_64", "1.7.0", "1.6.2",
         "更新包签名的可信注释中没有版本号，无法确认它就是所提供的版本"},
        {"an empty version", "version: platform:linux-x86_64", "1.7.0", "1.6.2",
         "更新包签名的可信注释中没有版本号，无法确认它就是所提供的版本"},
        {"no platform", "version:1.7.0", "1.7.0", "1.6.2", "更新包签名的可信注释中没有平台，无法确认它适用于本机"},
        {"two versions", "version:1.7.0 version:1.6.1 platform:linux-x86_64", "1.7.0", "1.6.2",
         "更新包签名的可信注释中有多个 version"},
        {"two platforms", "version:1.7.0 platform:linux-x86_64 platform:linux-aarch64", "1.7.0", "1.6.2",
         "更新包签名的可信注释中有多个 platform"},
    };
    for (const auto & c : cases) {
        const auto s = signed_release_of(c.comment);
        // A comment that cannot be read passes its error on, so both functions' messages land in
        // the same variable and are compared in one place.
        const auto r = s ? check_signed_release(*s, c.offered, c.current, "linux-x86_64") : std::unexpected(s.error());
        EXPECT_EQ(r ? "" : r.error(), c.error) << c.what;
    }
}

// The key is accepted as the whole key file, as its bare second line and as Base64 of the file;
// signatures are tried in both the prehashed and the legacy form.
TEST(Minisign, KeysInEveryFormAndSignaturesOfEveryKind) {
    const auto dir = quorvel::test::scratch_dir("minisign");
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()}), 0);
    spit(dir / "data", "一个更新包");
    ASSERT_EQ(run({"minisign", "-S", "-s", (dir / "k.key").string(), "-m", (dir / "data").string()}), 0);
    spit(dir / "legacy", "一个更新包");
    // -l asks minisign for the legacy form, which signs the data itself rather than its hash.
    ASSERT_EQ(run({"minisign", "-S", "-l", "-s", (dir / "k.key").string(), "-m", (dir / "legacy").string()}), 0);
    const auto pub = slurp(dir / "k.pub");
    // The key follows the comment line: 42 bytes, made of a 2-byte algorithm, an 8-byte key id and
    // a 32-byte key, give 42 / 3 * 4 = 56 Base64 characters.
    const auto line = pub.substr(pub.find('\n') + 1, 56);
    std::string b64;
    {
        // Base64 of the whole key file, as the configuration carries it.
        static const char * t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::size_t i = 0;
        // Three bytes make 24 bits, written as four characters of 6 bits. The condition i + 2 <
        // size stops before an incomplete group and cannot wrap around on a short input.
        for (; i + 2 < pub.size(); i += 3) {
            // The casts keep a byte above 127 from being sign-extended and spilling into its
            // neighbours' bits.
            const unsigned n = (static_cast<unsigned char>(pub[i]) << 16) | (static_cast<unsigned char>(pub[i + 1]) << 8) |
                               static_cast<unsigned char>(pub[i + 2]);
            b64 += t[n >> 18], b64 += t[(n >> 12) & 63], b64 += t[(n >> 6) & 63], b64 += t[n & 63];
        }
        // One byte left over needs two characters and two padding signs; two bytes need three
        // characters and one sign.
        if (pub.size() - i == 1) {
            const unsigned n = static_cast<unsigned char>(pub[i]) << 16;
            b64 += t[n >> 18], b64 += t[(n >> 12) & 63], b64 += "==";
        } else if (pub.size() - i == 2) {
            const unsigned n = (static_cast<unsigned char>(pub[i]) << 16) | (static_cast<unsigned char>(pub[i + 1]) << 8);
            b64 += t[n >> 18], b64 += t[(n >> 12) & 63], b64 += t[(n >> 6) & 63], b64 += '=';
        }
    }
    // The key id in the comment line is printed without leading zeros: the file is 110 or 111 bytes.
    EXPECT_EQ(b64.size(), 4 * ((pub.size() + 2) / 3));
    const auto sig = slurp(dir / "data.minisig");
    for (const auto & key : {pub, line, b64}) EXPECT_TRUE(verify("一个更新包", sig, key)) << key;
    EXPECT_TRUE(parse_signature(sig)->prehashed);
    const auto legacy = slurp(dir / "legacy.minisig");
    EXPECT_FALSE(parse_signature(legacy)->prehashed);
    EXPECT_TRUE(verify("一个更新包", legacy, pub));

    // One more character in the data: the key still matches, so the message is about the signature
    // and not the key.
    EXPECT_EQ(verify("一个更新包!", sig, pub).error(), "签名无效");
    // The trusted comment is covered by the global signature.
    auto forged = sig;
    // The line break in the search text skips the file's first line, where "untrusted comment: "
    // contains the same words. The text is 18 characters long, so the X becomes the first
    // character of the comment. The data's own signature stays intact, and the error names the
    // comment.
    forged.insert(forged.find("\ntrusted comment: ") + 18, "X");
    EXPECT_EQ(verify("一个更新包", forged, pub).error(), "可信注释的签名无效");
    EXPECT_FALSE(verify("一个更新包", "garbage", pub));
    // Three characters are far too few for a key, which must give an error like the malformed
    // signature above.
    EXPECT_FALSE(verify("一个更新包", sig, "RWQ"));
    EXPECT_EQ(base64_decode("aGk="), "hi");
    // Decoding is strict: missing padding is refused, and so is a padding sign in the middle.
    EXPECT_FALSE(base64_decode("aGk"));
    EXPECT_FALSE(base64_decode("a=Gk"));
}

TEST(Archive, UnpacksFilesAndDirectoriesAndRefusesAnythingThatLeavesTheFolder) {
    const auto base = quorvel::test::scratch_dir("archive");
    // Each case unpacks into an "out" folder of its own, so files from one archive cannot meet
    // those of another.
    auto fresh = [&](const std::string & n) {
        auto d = base / n / "out";
        fs::create_directories(d);
        return d;
    };
    auto good = fresh("good");
    // Names with and without a leading ./ are mixed on purpose; both end up directly under the
    // target folder.
    ASSERT_TRUE(extract_tar_gz(gzip(tar({{"./bin/", "", '5', 0755}, {"./bin/run", "#!/bin/sh\n", '0', 0755}, {"data.txt", "x"}})), good));
    EXPECT_EQ(tree(good), (std::map<std::string, std::string>{{"bin", "<dir>"}, {"bin/run", "#!/bin/sh\n"}, {"data.txt", "x"}}));
    // The modes come from the entries: 0755 makes the script executable, and 0644 must not do so
    // for the data file.
    EXPECT_TRUE((fs::status(good / "bin/run").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_TRUE((fs::status(good / "data.txt").permissions() & fs::perms::owner_exec) == fs::perms::none);

    struct Bad {
        const char * what;
        std::string archive;
        const char * error;
    };
    // a/../../evil goes down one folder and up two, so it ends one above the target although it
    // starts harmlessly. Links are refused as a kind of entry. The last archive is cut after 512
    // bytes of header and 512 of data: its gzip stream is complete, and only the missing end
    // blocks show that the tar is not.
    const Bad bad[] = {
        {"parent segment", gzip(tar({{"../evil", "x"}})), "更新包含有不安全的路径: ../evil"},
        {"nested parent segment", gzip(tar({{"a/../../evil", "x"}})), "更新包含有不安全的路径: a/../../evil"},
        {"absolute name", gzip(tar({{"/tmp/evil", "x"}})), "更新包含有不安全的路径: /tmp/evil"},
        {"symbolic link", gzip(tar({{"link", "", '2', 0777, "/etc"}})), "更新包含有不支持的条目: link"},
        {"hard link", gzip(tar({{"hard", "", '1', 0644, "/etc/passwd"}})), "更新包含有不支持的条目: hard"},
        {"duplicate file", gzip(tar({{"a", "1"}, {"a", "2"}})), "更新包含有重复条目: a"},
        {"truncated", gzip(tar({{"a", "1"}})).substr(0, 20), "更新包数据不完整"},
        {"not gzip", "plain bytes", "更新包解压失败: "},
        {"no end blocks", gzip(tar({{"a", "1"}}).substr(0, 1024)), "更新包数据不完整"},
    };
    for (const auto & b : bad) {
        // The case's position in the table names its folder, bad-0 to bad-8.
        const auto out = fresh(std::string("bad-") + std::to_string(&b - bad));
        auto r = extract_tar_gz(b.archive, out);
        ASSERT_FALSE(r) << b.what;
        // Only the start is compared, since the message for data that is not gzip goes on after
        // the colon.
        EXPECT_TRUE(r.error().starts_with(b.error)) << b.what << ": " << r.error();
        EXPECT_FALSE(fs::exists(out.parent_path().parent_path() / "evil")) << b.what;
    }
    // The entry with the absolute name must not have been written to the place it names.
    EXPECT_FALSE(fs::exists("/tmp/evil"));
}

}  // namespace
}  // namespace quorvel::updater
