/*
 * Lists the keys and tensors of one model file once, then builds each mutant from those lists and
 * a fresh edit of the same path. The constructor fills keys_, count_keys_ and tensors_, and
 * write() only reads them and seeds its own generator, so its calls can come in any order. Key and
 * tensor changes go through GgufEdit before the file is written, while cuts and byte edits rework
 * the written file. If the source cannot be parsed the lists stay empty and write() returns an
 * empty string.
 */
#include "support/model_mutator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <random>

#include "ggml.h"
#include "mutator.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"

namespace harkwell::testing {

namespace {

bool is_integer(gguf_type t) {
    switch (t) {
    case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16:
    case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: return true;
    default: return false;
    }
}

// Widens an integer value to int64_t. A UINT64 above the int64_t maximum comes out negative, and
// Large mode then takes a fixed value, since it scales only counts above zero.
int64_t integer_of(const gguf_context * g, int64_t id) {
    switch (gguf_get_kv_type(g, id)) {
    case GGUF_TYPE_UINT8: return gguf_get_val_u8(g, id);
    case GGUF_TYPE_INT8: return gguf_get_val_i8(g, id);
    case GGUF_TYPE_UINT16: return gguf_get_val_u16(g, id);
    case GGUF_TYPE_INT16: return gguf_get_val_i16(g, id);
    case GGUF_TYPE_UINT32: return gguf_get_val_u32(g, id);
    case GGUF_TYPE_INT32: return gguf_get_val_i32(g, id);
    case GGUF_TYPE_UINT64: return static_cast<int64_t>(gguf_get_val_u64(g, id));
    case GGUF_TYPE_INT64: return gguf_get_val_i64(g, id);
    default: return 0;
    }
}

// Sets an integer key keeping its type (the value wraps to the type's width, as a damaged file's would).
void set_integer(gguf_context * g, const std::string & key, gguf_type t, int64_t v) {
    const char * k = key.c_str();
    // The casts do the wrapping: 1000 put into a UINT8 key is stored as 232. The default stands
    // for INT64, because callers pass integer keys only.
    switch (t) {
    case GGUF_TYPE_UINT8: gguf_set_val_u8(g, k, static_cast<uint8_t>(v)); break;
    case GGUF_TYPE_INT8: gguf_set_val_i8(g, k, static_cast<int8_t>(v)); break;
    case GGUF_TYPE_UINT16: gguf_set_val_u16(g, k, static_cast<uint16_t>(v)); break;
    case GGUF_TYPE_INT16: gguf_set_val_i16(g, k, static_cast<int16_t>(v)); break;
    case GGUF_TYPE_UINT32: gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); break;
    case GGUF_TYPE_INT32: gguf_set_val_i32(g, k, static_cast<int32_t>(v)); break;
    case GGUF_TYPE_UINT64: gguf_set_val_u64(g, k, static_cast<uint64_t>(v)); break;
    default: gguf_set_val_i64(g, k, v); break;
    }
}

// Keys whose value sizes or counts something the graph or the front end builds.
bool is_count_key(const std::string & k) {
    static const char * const words[] = {"n_", "num_", "layers", "blocks", "heads", "size", "window", "length", "len",
                                         "positions", "dim", "kernel", "hop", "fft", "mels", "samples", "frames",
                                         "chunk", "context", "stride", "vocab", "ctx", "max", "per_tok", "lfr",
                                         "factor", "downsample", "width", "depth", "delay", "queries", "experts"};
    // Names outside the stt. prefix never count. Past that check a listed word may sit anywhere in
    // the name, and one match is enough.
    if (k.rfind("stt.", 0) != 0) return false;
    for (const char * w : words)
        if (k.find(w) != std::string::npos) return true;
    return false;
}

constexpr ggml_type kTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0,
                                GGML_TYPE_Q5_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_I8,
                                GGML_TYPE_I16, GGML_TYPE_I32, GGML_TYPE_I64, GGML_TYPE_F64};

// Bytes per element of a fixed-width array. Strings and nested arrays give 0, which makes the
// array edit leave the value alone.
size_t width_of(gguf_type t) {
    switch (t) {
    case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
    case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
    default: return 0;
    }
}

std::string text_of(int64_t v) { return std::to_string(v); }

std::string text_of(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

}  // namespace

ModelMutator::ModelMutator(const std::string & sound_path) : path_(sound_path) {
    ggml_context * ctx = nullptr;
    // With no_alloc the tensors in ctx carry names, types and extents but no data, which is all
    // the lists need. Both contexts belong to this constructor and are freed at its end, after
    // everything kept has been copied out.
    gguf_context * g = gguf_init_from_file(sound_path.c_str(), {.no_alloc = true, .ctx = &ctx});
    if (g == nullptr) return;
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
        Key k{gguf_get_key(g, i), gguf_get_kv_type(g, i), GGUF_TYPE_COUNT, 0, 0, 0.0f, {}};
        if (k.name == "general.architecture") continue;  // another name is only "unsupported architecture"
        if (is_integer(k.type)) k.ival = integer_of(g, i);
        if (k.type == GGUF_TYPE_FLOAT32) k.fval = gguf_get_val_f32(g, i);
        if (k.type == GGUF_TYPE_STRING) k.sval = gguf_get_val_str(g, i);
        if (k.type == GGUF_TYPE_ARRAY) {
            k.arr_type = gguf_get_arr_type(g, i);
            k.arr_n = gguf_get_arr_n(g, i);
        }
        // The copy has to come before the move below, which may empty k. A count key thus sits in
        // both lists.
        if (is_integer(k.type) && is_count_key(k.name)) count_keys_.push_back(k);
        keys_.push_back(std::move(k));
    }
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        Tensor x{ggml_get_name(t), t->type, {}};
        // ggml_n_dims leaves out trailing extents of 1 but returns at least 1, so {80, 1, 1, 1} is
        // kept as {80} and ne is never empty.
        for (int d = 0; d < ggml_n_dims(t); ++d) x.ne.push_back(t->ne[d]);
        tensors_.push_back(std::move(x));
    }
    gguf_free(g);
    ggml_free(ctx);
}

std::string ModelMutator::write(uint64_t seed, uint64_t index, const std::string & out_path, Mode mode) const {
    if (!ok()) return "";
    // The multiplication wraps modulo 2^64 and puts neighbouring seeds far apart. A plain seed +
    // index would give (1, 2) and (2, 1) the same mutant.
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + index);
    // Gives a number from 0 to n - 1, and 0 for n = 0, where n - 1 would wrap around. The draws
    // share one rng, so adding, dropping or reordering a pick changes what existing (seed, index)
    // pairs produce.
    auto pick = [&](uint64_t n) { return n == 0 ? uint64_t{0} : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    GgufEdit e(path_);
    if (!e.ok()) return "";
    std::string what;
    // Cut and Bytes are only noted during the draw and carried out after e.write(), since they
    // change finished bytes rather than a key or tensor.
    enum { None, Cut, Bytes } after = None;

    if (mode == Mode::Large) {
        if (count_keys_.empty()) return "";
        const Key & k = count_keys_[pick(count_keys_.size())];
        static constexpr int64_t factors[] = {4, 16, 64, 256, 1024, 4096, 65536};
        static constexpr int64_t values[] = {1,     2,      3,       1000,      4096,       16384,    65536,
                                             100000, 1 << 20, 10000000, 100000000, 1000000000, 0x7FFFFFFE};
        // A count above zero is scaled about half the time. Zero and negative counts take a fixed
        // value, since multiplying them would not give a large one.
        const bool scaled = k.ival > 0 && pick(2) == 0;
        int64_t v = scaled ? k.ival * factors[pick(std::size(factors))] : values[pick(std::size(values))];
        // Holds the result within int32_t: 1500 * 64 = 96000 passes, while 40000 * 65536 =
        // 2621440000 becomes 2147483647. set_integer can still wrap it in an 8-bit or 16-bit key.
        v = std::min<int64_t>(v, std::numeric_limits<int32_t>::max());
        e.raw([&](gguf_context * g) { set_integer(g, k.name, k.type, v); });
        what = k.name + " = " + text_of(v) + " (was " + text_of(k.ival) + ")";
    } else {
        // One draw sets the share of each kind: 0 to 39 edits a key's value, 40 to 47 retypes or
        // removes a key, 48 to 87 edits a tensor, 88 to 93 cuts the file and 94 to 99 edits its
        // bytes. Without keys, 0 to 47 falls through to the tensor branch.
        const uint64_t kind = pick(100);
        if (kind < 40 && !keys_.empty()) {
            // A key to one of its edge values, counts weighted: that is where sizes come from.
            const Key & k = (pick(2) == 0 && !count_keys_.empty()) ? count_keys_[pick(count_keys_.size())]
                                                                   : keys_[pick(keys_.size())];
            if (is_integer(k.type)) {
                const int64_t edges[] = {0,          1,           2,          3,          -1,
                                         k.ival - 1, k.ival + 1, k.ival * 2, k.ival * 1000, 255,
                                         65535,      1 << 20,    0x7FFFFFFF, 0x80000000ll, 0xFFFFFFFFll,
                                         std::numeric_limits<int32_t>::min(), std::numeric_limits<int64_t>::max()};
                const int64_t v = edges[pick(std::size(edges))];
                e.raw([&](gguf_context * g) { set_integer(g, k.name, k.type, v); });
                what = k.name + " = " + text_of(v);
            } else if (k.type == GGUF_TYPE_FLOAT32) {
                const float inf = std::numeric_limits<float>::infinity();
                const float edges[] = {std::nanf(""), inf, -inf, 0.0f, -0.0f, -1.0f, 1e-38f, 1e-30f, 1e30f,
                                       std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                                       k.fval * 1000.0f, k.fval * 1e-3f, -k.fval};
                const float v = edges[pick(std::size(edges))];
                e.f32(k.name, v);
                what = k.name + " = " + text_of(v);
            } else if (k.type == GGUF_TYPE_BOOL) {
                e.raw([&](gguf_context * g) {
                    const int64_t id = gguf_find_key(g, k.name.c_str());
                    gguf_set_val_bool(g, k.name.c_str(), !gguf_get_val_bool(g, id));
                });
                what = k.name + " flipped";
            } else if (k.type == GGUF_TYPE_STRING) {
                const std::string edges[] = {"", k.sval.substr(0, k.sval.size() / 2), k.sval + "x", "\xff\xfe\xc0",
                                             std::string(5000, 'a'), "none", "0"};
                const size_t i = pick(std::size(edges));
                e.str(k.name, edges[i]);
                // The index is reported rather than the string, which may be 5000 characters long
                // or not printable.
                what = k.name + " = string #" + std::to_string(i);
            } else if (k.type == GGUF_TYPE_ARRAY) {
                const uint64_t how = pick(4);
                e.raw([&](gguf_context * g) {
                    const int64_t id = gguf_find_key(g, k.name.c_str());
                    const size_t n = gguf_get_arr_n(g, id);
                    if (k.arr_type == GGUF_TYPE_STRING) {
                        std::vector<std::string> items;
                        // Copied out first, because setting the array replaces the old value,
                        // which owns the strings returned here.
                        for (size_t j = 0; j < n; ++j) items.emplace_back(gguf_get_arr_str(g, id, j));
                        if (how == 0) items.resize(std::min<size_t>(items.size(), 1));
                        else if (how == 1 && !items.empty()) items.resize(items.size() / 2);
                        else if (how == 2 && !items.empty()) items[pick(items.size())] = "";
                        else items.push_back(std::string(300, '\x80'));
                        // Pointers are taken once items has its final size, as a resize or
                        // push_back could move the strings and leave them dangling.
                        std::vector<const char *> ptrs;
                        for (const auto & s : items) ptrs.push_back(s.c_str());
                        gguf_set_arr_str(g, k.name.c_str(), ptrs.data(), ptrs.size());
                    } else {
                        const size_t width = width_of(k.arr_type);
                        if (width == 0) return;
                        const auto * data = static_cast<const uint8_t *>(gguf_get_arr_data(g, id));
                        // Elements are handled as raw bytes, so one path serves bools and numbers
                        // of 1 to 8 bytes. Each new size must stay a multiple of width, because
                        // the element count is worked out by division at the end.
                        std::vector<uint8_t> bytes(data, data + n * width);
                        // Down to one element, not none: ggml's writer hands an empty array's null data to fwrite.
                        if (how == 0) bytes.resize(std::min<size_t>(bytes.size(), width));
                        else if (how == 1) bytes.resize(std::max<size_t>(n / 2, 1) * width);
                        else if (how == 2 && n > 0) {
                            static constexpr uint32_t words[] = {0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x7FC00000u};
                            const uint32_t w = words[pick(std::size(words))];
                            // Copies the smaller of the two sizes: a one-byte element gets just
                            // the first byte of w, and in an eight-byte element four bytes change
                            // while the rest stay.
                            std::memcpy(bytes.data() + pick(n) * width, &w, std::min<size_t>(width, sizeof w));
                        } else bytes.insert(bytes.end(), bytes.begin(), bytes.end());
                        if (bytes.empty()) return;
                        gguf_set_arr_data(g, k.name.c_str(), k.arr_type, bytes.data(), bytes.size() / width);
                    }
                });
                what = k.name + " array edit " + std::to_string(how);
            }
        } else if (kind < 48 && !keys_.empty()) {
            // A key of another type, or gone.
            const Key & k = keys_[pick(keys_.size())];
            switch (pick(4)) {
            case 0: e.remove(k.name); what = k.name + " removed"; break;
            case 1: e.i32(k.name, -7); what = k.name + " as i32 -7"; break;
            case 2: e.f32(k.name, 7.5f); what = k.name + " as f32 7.5"; break;
            default: e.str(k.name, "7"); what = k.name + " as string"; break;
            }
        } else if (kind < 88) {
            const Tensor & t = tensors_[pick(tensors_.size())];
            const uint64_t how = pick(10);
            if (how < 4) {
                ggml_type type = kTypes[pick(std::size(kTypes))];
                // A quantized row must be made of whole blocks: 80 values do not fill Q8_0 blocks
                // of 32, so that draw turns into I32, whose block size is 1.
                if (t.ne.empty() || t.ne[0] % ggml_blck_size(type) != 0) type = GGML_TYPE_I32;
                // Conversion needs an F32 or F16 source and a target of F32, F16 or a quantized
                // type. Other pairs, and about half of the fitting ones, go to replace() instead.
                if (pick(2) == 0 && type != GGML_TYPE_I8 && type != GGML_TYPE_I16 && type != GGML_TYPE_I32 &&
                    type != GGML_TYPE_I64 && type != GGML_TYPE_F64 && type != GGML_TYPE_BF16 &&
                    (t.type == GGML_TYPE_F32 || t.type == GGML_TYPE_F16)) {
                    e.retype(t.name, type);  // the values converted: a model that should still run
                    what = t.name + " converted to " + ggml_type_name(type);
                } else {
                    e.replace(t.name, type, t.ne);
                    what = t.name + " as " + ggml_type_name(type);
                }
            } else if (how < 7) {
                std::vector<int64_t> ne = t.ne;
                switch (pick(6)) {
                case 0: ne[0] += 1; break;
                case 1: if (ne.size() > 1) ne[1] += 1; else ne.push_back(2); break;
                case 2: if (ne.size() > 1) std::swap(ne[0], ne[1]); else ne[0] = std::max<int64_t>(1, ne[0] - 1); break;
                case 3: ne.push_back(2); break;
                case 4: ne = {ne[0]}; break;
                default: ne[pick(ne.size())] = 1; break;
                }
                // ggml tensors have at most four extents, and case 3 can make a fifth.
                if (ne.size() > 4) ne.resize(4);
                // Types other than F32 and F16 become F32, because a new row length may not divide
                // into the blocks of a quantized type.
                e.replace(t.name, t.type != GGML_TYPE_F32 && t.type != GGML_TYPE_F16 ? GGML_TYPE_F32 : t.type, ne);
                what = t.name + " reshaped";
            } else if (how < 8) {
                e.drop(t.name);
                what = t.name + " dropped";
            } else {
                const float inf = std::numeric_limits<float>::infinity();
                const float values[] = {std::nanf(""), inf, -inf, 1e30f, 0.0f};
                const size_t i = pick(std::size(values));
                e.fill(t.name, values[i]);
                what = t.name + " filled with " + text_of(values[i]);
            }
        } else if (kind < 94) {
            after = Cut;
        } else {
            after = Bytes;
        }
    }
    if (!e.write(out_path)) return "";
    if (after != None) {
        std::string bytes = read_file(out_path);
        if (after == Cut) {
            // Inside the header, the keys, the tensor table or the data: each is a different reader's bound.
            const size_t at = pick(3) == 0 ? pick(std::min<size_t>(bytes.size(), 4096)) : pick(bytes.size());
            // pick stays below its argument, so a file that is not empty loses at least one byte.
            // One cut in three is aimed at the first 4096 bytes, which an even draw over a large
            // file would seldom hit.
            bytes.resize(at);
            what = "cut at byte " + std::to_string(at);
        } else {
            test::Mutator m(seed * 31 + index);
            bytes = m.mutate(std::move(bytes));
            what = "bytes edited";
        }
        std::filesystem::remove(out_path);
        write_bytes(out_path, bytes);
    }
    return what;
}

}  // namespace harkwell::testing
