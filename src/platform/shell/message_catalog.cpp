/*
 * Looks up chosen msgids in a .mo file held whole in memory. The magic number tells the byte
 * order, and the header gives the string count and the places of two parallel tables, where the
 * same index leads to an id and its translation. Bad data yields an empty or partial map, not an
 * error.
 */
#include "platform/shell/message_catalog.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

namespace quorvel::platform::shell {

std::map<std::string, std::string> read_mo(const std::filesystem::path & file, const std::vector<std::string> & wanted) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return out;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size < 28 || size > (16u << 20)) return out;
    std::string bytes(size, '\0');
    std::ifstream in(file, std::ios::binary);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return out;
    // Every offset and length is checked against the file's size before it is used.
    auto u32 = [&](std::size_t at, bool swap) -> std::optional<std::uint32_t> {
        if (at + 4 > bytes.size()) return std::nullopt;
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    const auto magic = u32(0, false);
    const bool swap = magic == 0xde120495u;
    if (!magic || (*magic != 0x950412deu && !swap)) return out;
    const auto n = u32(8, swap), orig = u32(12, swap), trans = u32(16, swap);
    // Each string takes 8 bytes in both tables, so a 160-byte file can hold 10 at most. This also
    // bounds the loop below.
    if (!n || !orig || !trans || *n > size / 16) return out;
    auto text = [&](std::uint32_t table, std::uint32_t i) -> std::optional<std::string_view> {
        // An entry is a length followed by an offset; entry 3 starts 24 bytes into its table.
        const auto len = u32(std::size_t(table) + 8u * i, swap), off = u32(std::size_t(table) + 8u * i + 4, swap);
        if (!len || !off || std::size_t(*off) + *len > bytes.size()) return std::nullopt;
        return std::string_view(bytes).substr(*off, *len);
    };
    // Stops once every wanted id is found.
    for (std::uint32_t i = 0; i < *n && out.size() < wanted.size(); ++i) {
        auto id = text(*orig, i);
        if (!id || std::find(wanted.begin(), wanted.end(), *id) == wanted.end()) continue;
        if (auto tr = text(*trans, i)) out.emplace(std::string(*id), std::string(*tr));
    }
    return out;
}

}  // namespace quorvel::platform::shell
