/*
 * Converts text between the two Chinese scripts through OpenCC and falls back to the input text
 * when that is not possible. Each call picks the slot of its direction, builds that slot's
 * converter on the first use, then converts under the converter's own lock, so the two directions
 * do not block each other.
 */
#include "chinese_conversion/chinese_conversion.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencc/opencc.h>

#include "logging/log.h"

namespace quorvel::chinese_conversion {
namespace {

const logging::Logger log{"quorvel_lib::chinese_conversion"};

// OpenCC's built-in configurations; Debian installs them under /usr/share/opencc.
const char * config_file(Direction d) { return d == Direction::SimplifiedToTraditional ? "s2t.json" : "t2s.json"; }

class Converter {
public:
    // Takes over the handle, which the destructor closes; copying is deleted because two owners
    // would close it twice.
    explicit Converter(opencc_t handle) : handle_(handle) {}
    ~Converter() { opencc_close(handle_); }
    Converter(const Converter &) = delete;
    Converter & operator=(const Converter &) = delete;

    std::optional<std::string> convert(std::string_view text) {
        // One handle serves one call at a time.
        std::lock_guard lock(mu_);
        char * out = opencc_convert_utf8(handle_, text.data(), text.size());
        if (!out) return std::nullopt;
        // The buffer belongs to OpenCC, so the result is copied out before its own free function
        // releases it.
        std::string result(out);
        opencc_convert_utf8_free(out);
        return result;
    }

private:
    std::mutex mu_;
    opencc_t handle_;
};

std::unique_ptr<Converter> init_converter(Direction direction, std::string_view label) {
    opencc_t handle = opencc_open(config_file(direction));
    // opencc_open reports failure as -1 cast to a handle, so a null test would miss it.
    if (handle == reinterpret_cast<opencc_t>(-1)) {
        const char * why = opencc_error();
        log.warn("[简繁转换] 初始化{}转换器失败: {}", label, why ? why : "unknown error");
        return nullptr;
    }
    return std::make_unique<Converter>(handle);
}

struct Slot {
    std::once_flag once;
    std::unique_ptr<Converter> converter;
};

Slot & slot(Direction d) {
    // Leaked on purpose: converters may be used while static objects are torn down.
    static Slot * slots = new Slot[2];
    // The enumerator's value is the index, so Direction must stay within 0 and 1 while there are
    // two slots.
    return slots[static_cast<int>(d)];
}

}  // namespace

std::string convert_or_original(std::string_view text, Direction direction, std::string_view label) {
    if (text.empty()) return {};
    auto & s = slot(direction);
    // Concurrent first callers wait here until the build ends. A null result counts as done: the
    // failure is logged once, with the first caller's label, and not tried again.
    std::call_once(s.once, [&] { s.converter = init_converter(direction, label); });
    if (!s.converter) return std::string(text);
    auto converted = s.converter->convert(text);
    return converted ? std::move(*converted) : std::string(text);
}

}  // namespace quorvel::chinese_conversion
