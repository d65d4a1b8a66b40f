/*
 * Loads a legacy Whisper model in two passes over the same file. The parse walks the stream once
 * from front to back, since each section starts where the one before it ended: magic,
 * hyperparameters, mel filters, vocabulary, then tensor records up to the end of the file. Counts
 * and lengths are bounded before they size an allocation, and tensor payloads are skipped with
 * only their offset and size kept. The second pass opens the file again and copies payloads into
 * destination tensors, which must exist by then with the same byte sizes.
 */
#include "core/bin_loader.h"

#include <algorithm>
#include <cinttypes>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/log.h"
#include "core/model_file.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace harkwell::bin_loader {
namespace {

// Fills the leading %s of the messages sent through fail.
constexpr const char * kLabel = "whisper-bin";
constexpr uint32_t kMagic = 0x67676D6Cu;
constexpr int32_t kFilterColumns = 201;

// Builds the value byte by byte, so the result does not depend on the host's byte order. The
// shifts run on the unsigned type and the sign comes back with the last cast: FF FF FF FF read as
// int32_t gives -1. On a short read v keeps its old value.
template <class T> bool read_le(std::istream & in, T & v) {
    unsigned char b[sizeof(T)];
    if (!in.read(reinterpret_cast<char *>(b), sizeof b)) return false;
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::make_unsigned_t<T>>(b[i]) << (8 * i);
    v = static_cast<T>(u);
    return true;
}

// The tensor types a file may use; others, such as 4, 5 or 9, are refused before the number is
// cast to ggml_type.
bool allowed_type(int32_t t) {
    switch (t) {
    case 0: case 1: case 2: case 3: case 6: case 7: case 8:
    case 10: case 11: case 12: case 13: case 14: case 15: case 30: return true;
    default: return false;
    }
}

// The head counts are tested before the modulo that divides by them, so a zero from the file
// cannot reach the division. Only the remainder of ftype by 1000 is range-checked: 2007 passes as
// 7, while a negative ftype with a non-zero remainder fails.
bool hparams_look_whisper(const WhisperBinHParams & h) {
    auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    const int32_t ftype_base = h.ftype % 1000;
    return in(h.n_audio_layer, 1, 64) && in(h.n_text_layer, 1, 64) && (h.n_mels == 80 || h.n_mels == 128) &&
           in(h.n_vocab, 51864, 51866) && h.n_audio_state > 0 && h.n_audio_head >= 1 &&
           h.n_audio_state % h.n_audio_head == 0 && h.n_text_state > 0 && h.n_text_head >= 1 &&
           h.n_text_state % h.n_text_head == 0 && in(h.n_audio_ctx, 1, 4096) && in(h.n_text_ctx, 1, 4096) &&
           in(ftype_base, 0, 30);
}

// Passes kLabel ahead of the caller's arguments, so a format must begin with its own %s or the
// later arguments shift by one.
harkwell_status fail(const char * format, auto... args) {
    log_msg(HARKWELL_LOG_ERROR, format, kLabel, args...);
    return HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace

// Counts elements, then whole blocks, then bytes. With blocks of 32 elements in 18 bytes, ne {64,
// 3, 1, 1} is 192 elements, 6 blocks and 108 bytes. Zero doubles as the error value, which works
// because the parser accepts no empty tensor.
uint64_t tensor_nbytes(int32_t type, const std::array<int64_t, 4> & ne) {
    if (type < 0 || type >= GGML_TYPE_COUNT) return 0;
    const int64_t block = ggml_blck_size(static_cast<ggml_type>(type));
    if (block <= 0) return 0;
    // Extents come from the file: a hostile one can overflow the product, which must not wrap.
    uint64_t n = ne[0] < 0 ? 0 : static_cast<uint64_t>(ne[0]);
    for (int d = 1; d < 4; ++d) {
        // Extents below 2 count as 1, so unused dimensions leave the product alone.
        const uint64_t e = ne[d] < 2 ? 1 : static_cast<uint64_t>(ne[d]);
        if (__builtin_mul_overflow(n, e, &n)) return 0;
    }
    if (n % static_cast<uint64_t>(block) != 0) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(n / static_cast<uint64_t>(block), static_cast<uint64_t>(ggml_type_size(static_cast<ggml_type>(type))), &bytes))
        return 0;
    return bytes;
}

harkwell_status parse_whisper_bin(const char * path, WhisperBinModel & out) {
    out = WhisperBinModel{};
    if (path == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    std::error_code ec;
    // The error_code overload also returns false when the path cannot be examined, so that case is
    // reported as a missing file too.
    if (!std::filesystem::exists(path, ec)) return HARKWELL_ERR_FILE_NOT_FOUND;
    out.path = path;

    {
        // Refused before the stream opens it: a FIFO would block the open until a writer came.
        FilePtr probe;
        uint64_t size = 0;
        const FileOpen opened = open_model_file(path, probe, size);
        if (opened == FileOpen::NotRegular) return fail("%s: %s is not a regular file", path);
        if (opened != FileOpen::Ok) return fail("%s: failed to open %s", path);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("%s: failed to open %s", path);
    // This size bounds both the vocabulary reservation and the extent of each tensor payload
    // below.
    const uint64_t file_size = std::filesystem::file_size(path, ec);
    if (ec) return fail("%s: failed to open %s", path);

    uint32_t magic = 0;
    if (!read_le(in, magic)) return fail("%s: short read on magic");
    if (magic != kMagic)
        return fail("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", magic, kMagic);

    WhisperBinHParams & h = out.hparams;
    // The list order is the order in the file, which carries no field names; moving an entry would
    // silently assign values to the wrong fields.
    for (int32_t * field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                            &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype})
        if (!read_le(in, *field)) return fail("%s: short read on hparams");
    if (!hparams_look_whisper(h)) {
        log_msg(HARKWELL_LOG_ERROR,
                "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                "n_vocab=%d) — refusing to load as Whisper",
                kLabel, h.n_audio_layer, h.n_text_layer, h.n_mels, h.n_vocab);
        return HARKWELL_ERR_UNSUPPORTED_ARCH;
    }
    // 51864 gives 51864 - 51765 = 99 languages and is not multilingual; 51865 gives 100 - 1 = 99,
    // and 51866 gives 100.
    out.multilingual = h.n_vocab >= 51865;
    out.num_languages = h.n_vocab - 51765 - (out.multilingual ? 1 : 0);

    if (!read_le(in, out.mel_n_mel) || !read_le(in, out.mel_n_fft)) return fail("%s: short read on mel filter dims");
    if (out.mel_n_mel != h.n_mels)
        return fail("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", out.mel_n_mel, h.n_mels);
    if (out.mel_n_mel <= 0 || out.mel_n_fft <= 0)
        return fail("%s: invalid mel filter dims n_mel=%d n_fft=%d", out.mel_n_mel, out.mel_n_fft);
    if (out.mel_n_fft != kFilterColumns)
        return fail("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to "
                    "load",
                    out.mel_n_fft);
    // The checks above leave 80 or 128 rows, so this is at most 128 * 201 = 25728 floats.
    const std::size_t n_filters = static_cast<std::size_t>(out.mel_n_mel) * kFilterColumns;
    out.mel_filters.resize(n_filters);
    if (!in.read(reinterpret_cast<char *>(out.mel_filters.data()), static_cast<std::streamsize>(n_filters * 4)))
        return fail("%s: short read on mel filterbank (%zu floats)", n_filters);

    int32_t n_tokens = 0;
    if (!read_le(in, n_tokens)) return fail("%s: short read on vocab count");
    // The count may be lower than n_vocab or up to 64 above it, so code indexing the vocabulary
    // must go by its own size.
    if (n_tokens < 1 || n_tokens > h.n_vocab + 64)
        return fail("%s: implausible vocab count %d (hparams n_vocab=%d)", n_tokens, h.n_vocab);
    // Each token takes at least its 4-byte length: never reserve for more than the file can hold.
    const auto here = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    const uint64_t room = here < file_size ? (file_size - here) / 4 : 0;
    out.vocab.reserve(static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(n_tokens), room)));
    for (int32_t i = 0; i < n_tokens; ++i) {
        uint32_t len = 0;
        if (!read_le(in, len)) return fail("%s: short read on vocab token %d length", i);
        // The length is unsigned, so a negative one appears as a huge value and is refused here,
        // before the string is allocated.
        if (len > 1024) return fail("%s: vocab token %d claims absurd length %u", i, len);
        std::string token(len, '\0');
        if (len > 0 && !in.read(token.data(), len)) return fail("%s: short read on vocab token %d body", i);
        // Empty tokens are stored as well, which keeps the index equal to the token id.
        out.vocab.push_back(std::move(token));
    }

    for (;;) {
        unsigned char head[4];
        // The file gives no tensor count, so the end has to be recognised here. Reading the four
        // bytes raw separates a clean end between records (0 bytes) from a cut header (1 to 3
        // bytes), which read_le would report alike.
        in.read(reinterpret_cast<char *>(head), 4);
        if (in.gcount() == 0 && in.eof()) {
            if (out.tensors.empty()) return fail("%s: file declares no tensors");
            return HARKWELL_OK;
        }
        int32_t name_len = 0;
        int32_t type = 0;
        if (in.gcount() != 4 || !read_le(in, name_len) || !read_le(in, type))
            return fail("%s: truncated tensor header (after %zu tensors)", out.tensors.size());
        // These bytes were already consumed by the end-of-file test, so the dimension count is
        // assembled from them.
        const auto n_dims = static_cast<int32_t>(uint32_t{head[0]} | uint32_t{head[1]} << 8 |
                                                 uint32_t{head[2]} << 16 | uint32_t{head[3]} << 24);
        // Also keeps the loop below inside the four elements of ne.
        if (n_dims < 1 || n_dims > 4) return fail("%s: tensor n_dims=%d out of range", n_dims);
        if (name_len < 1 || name_len > 256) return fail("%s: tensor name_len=%d out of range", name_len);
        if (!allowed_type(type)) return fail("%s: unknown ttype %d", type);
        BinTensorEntry e;
        e.type = type;
        e.n_dims = n_dims;
        for (int32_t d = 0; d < n_dims; ++d) {
            int32_t v = 0;
            if (!read_le(in, v)) return fail("%s: truncated tensor dims");
            // Must be refused here, because tensor_nbytes would count a zero or negative higher
            // extent as 1.
            if (v < 1) return fail("%s: tensor dim ne[%d]=%d non-positive", d, v);
            e.ne[static_cast<std::size_t>(d)] = v;
        }
        e.name.assign(static_cast<std::size_t>(name_len), '\0');
        if (!in.read(e.name.data(), name_len)) return fail("%s: truncated tensor name");
        e.nbytes = tensor_nbytes(type, e.ne);
        if (e.nbytes == 0)
            return fail("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block "
                        "size)",
                        e.name.c_str(), ggml_type_name(static_cast<ggml_type>(type)), (long long)e.ne[0],
                        (long long)e.ne[1], (long long)e.ne[2], (long long)e.ne[3]);
        const std::streamoff pos = in.tellg();
        // The payload starts right after the name. The size is compared with what remains after
        // the offset, not added to it, so a huge size cannot wrap; the offset test comes first to
        // keep that subtraction from going below zero.
        e.offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
        // A seek past the end does not fail on a file stream, so the size is checked against the file.
        const bool fits = pos >= 0 && e.offset <= file_size && e.nbytes <= file_size - e.offset;
        if (!fits || !in.seekg(static_cast<std::streamoff>(e.nbytes), std::ios::cur))
            return fail("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is "
                        "truncated",
                        e.name.c_str(), (unsigned long long)e.offset, (unsigned long long)e.nbytes);
        out.tensors.push_back(std::move(e));
    }
}

// Each slot seeks to an absolute offset, so slots may come in any order. The destination tensors
// need their backend buffers allocated beforehand.
harkwell_status stream_tensor_data_from_bin(const char * path, const std::vector<BinStreamSlot> & slots,
                                            const char * label) {
    std::ifstream in(path != nullptr ? path : "", std::ios::binary);
    if (!in) {
        log_msg(HARKWELL_LOG_ERROR, "%s: failed to reopen %s for tensor data", label, path ? path : "(null)");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    std::vector<char> staging;
    for (const BinStreamSlot & slot : slots) {
        if (slot.dst == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "%s: stream slot has null dst tensor", label);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        const char * name = ggml_get_name(slot.dst);
        const size_t want = ggml_nbytes(slot.dst);
        // Catches a destination built with another type or shape, as far as that changes its byte
        // size, before anything is written to it.
        if (want != slot.nbytes) {
            log_msg(HARKWELL_LOG_ERROR, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", label,
                    name, (unsigned long long)slot.nbytes, want);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        if (!in.seekg(static_cast<std::streamoff>(slot.offset))) {
            log_msg(HARKWELL_LOG_ERROR, "%s: seek failed for tensor \"%s\"", label, name);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        // The buffer only grows, ending at the size of the largest tensor, and is reused between
        // slots because the set call below has finished copying when it returns.
        if (staging.size() < want) staging.resize(want);
        in.read(staging.data(), static_cast<std::streamsize>(want));
        if (!in || static_cast<size_t>(in.gcount()) != want) {
            log_msg(HARKWELL_LOG_ERROR, "%s: short read for tensor \"%s\"", label, name);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(slot.dst, staging.data(), 0, want);
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::bin_loader
