// Reading GNU message catalogues directly: the file chooser's words in the pages' language.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>

#include "platform/shell/message_catalog.h"
#include "test_scratch.h"

namespace {

namespace fs = std::filesystem;
using quorvel::platform::shell::read_mo;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A catalogue as msgfmt writes it: header, the two tables of (length, offset), then the texts.
// `damage` may change the bytes before they are written.
fs::path write_mo(const fs::path & file, const Entries & entries, bool big_endian = false,
                  const std::function<void(std::string &)> & damage = {}) {
    std::string out;
    // Writes the four bytes one by one, so the result does not depend on the machine's own order:
    // 28 becomes 1c 00 00 00, or 00 00 00 1c when big-endian.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(big_endian ? (v >> (24 - 8 * i)) & 0xff : (v >> (8 * i)) & 0xff));
    };
    const auto n = static_cast<std::uint32_t>(entries.size());
    // The header is seven words, 28 bytes, and each table entry takes 8. Three entries put the
    // tables at 28 and 52 and the first text at 76.
    const std::uint32_t orig = 28, trans = orig + 8 * n;
    std::uint32_t at = trans + 8 * n;
    // Written in the chosen byte order like the other words, which is how a reader tells the two
    // kinds of file apart.
    u32(0x950412de);
    u32(0);
    u32(n);
    u32(orig);
    u32(trans);
    u32(0);
    u32(0);
    std::string texts;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ids, strs;
    for (const auto & [id, tr] : entries) {
        // Lengths leave out the closing zero byte while offsets count it, from the start of the
        // file: `_Cancel` is (7, 76) and `_Open` follows at 84.
        ids.emplace_back(static_cast<std::uint32_t>(id.size()), at + static_cast<std::uint32_t>(texts.size()));
        texts += id + '\0';
    }
    for (const auto & [id, tr] : entries) {
        strs.emplace_back(static_cast<std::uint32_t>(tr.size()), at + static_cast<std::uint32_t>(texts.size()));
        texts += tr + '\0';
    }
    for (auto [len, off] : ids) u32(len), u32(off);
    for (auto [len, off] : strs) u32(len), u32(off);
    // The texts must follow the tables directly, since the offsets were worked out for that place.
    out += texts;
    if (damage) damage(out);
    std::ofstream(file, std::ios::binary) << out;
    return file;
}

TEST(MessageCatalog, ReadsTheWantedWordsAndNothingFromADamagedFile) {
    const auto dir = quorvel::test::scratch_dir("mo");
    const Entries gtk = {{"_Cancel", "取消(_C)"}, {"_Open", "打开(_O)"}, {"Recent", "最近使用"}};
    // `_Save` is asked for but not in the file, and `Recent` is in the file but not asked for;
    // neither may appear in the result.
    const std::vector<std::string> wanted = {"_Cancel", "_Open", "_Save"};
    const std::map<std::string, std::string> both = {{"_Cancel", "取消(_C)"}, {"_Open", "打开(_O)"}};
    struct Case {
        const char * name;
        fs::path file;
        std::map<std::string, std::string> expected;
    };
    // The second translation's offset: orig table (24 bytes) after the header, trans table after it.
    const std::size_t second_translation_offset = 28 + 24 + 8 + 4;
    // In the far case the word at 64 holds 108, and setting its second byte to 7f makes it 32620,
    // well past the file's 132 bytes; the other entry must survive. Byte 11 is the top byte of the
    // little-endian count, and 20 bytes end inside the header.
    const Case cases[] = {
        {"little-endian", write_mo(dir / "le.mo", gtk), both},
        {"big-endian", write_mo(dir / "be.mo", gtk, true), both},
        {"a translation beyond the file's end is left out",
         write_mo(dir / "far.mo", gtk, false, [&](std::string & b) { b[second_translation_offset + 1] = '\x7f'; }),
         {{"_Cancel", "取消(_C)"}}},
        {"a foreign file", write_mo(dir / "foreign.mo", gtk, false, [](std::string & b) { b[0] = 'X'; }), {}},
        {"a count larger than the file", write_mo(dir / "count.mo", gtk, false, [](std::string & b) { b[11] = '\x7f'; }), {}},
        {"a file cut short", write_mo(dir / "short.mo", gtk, false, [](std::string & b) { b.resize(20); }), {}},
        {"no file", dir / "missing.mo", {}},
        {"a directory", dir, {}},
    };
    // Unusable input has to give an empty map, not an exception, which would end the loop before
    // the remaining cases.
    for (const auto & c : cases) EXPECT_EQ(read_mo(c.file, wanted), c.expected) << c.name;
}

// GTK's own catalogue (Debian ships it with GTK's common files, which scripts/setup installs).
TEST(MessageCatalog, FindsGtksChineseButtonWords) {
    const fs::path file = "/usr/share/locale/zh_CN/LC_MESSAGES/gtk30.mo";
    // Stops here with a clear message; without the file the map would be empty and `at` below
    // would throw.
    ASSERT_TRUE(fs::exists(file)) << file << " is missing: the file chooser's buttons would stay in English";
    const auto words = read_mo(file, {"_Cancel", "_Open", "_Save"});
    EXPECT_EQ(words.at("_Cancel"), "取消(_C)");
    EXPECT_EQ(words.at("_Open"), "打开(_O)");
    EXPECT_EQ(words.at("_Save"), "保存(_S)");
}

}  // namespace
