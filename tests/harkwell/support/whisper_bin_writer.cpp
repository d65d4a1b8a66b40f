/*
 * Serializes the struct's fields in file order, taking declared counts and actual contents from
 * separate fields so that a test can make them disagree.
 */
#include "support/whisper_bin_writer.h"

namespace harkwell::testing {
namespace {

// Lowest byte first on any host: 0x67676D6C is written as 6C 6D 67 67.
void put_u32(std::string & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_i32(std::string & out, int32_t v) { put_u32(out, static_cast<uint32_t>(v)); }

}  // namespace

std::string WhisperBinWriter::bytes() const {
    std::string out;
    put_u32(out, magic);
    for (int32_t h : hparams) put_i32(out, h);
    put_i32(out, mel_n_mel);
    put_i32(out, mel_n_fft);
    // Widened before multiplying, so a huge mel_n_mel cannot overflow. The default gives 80 * 201
    // = 16080 floats, or 64320 bytes.
    const int64_t floats = mel_floats >= 0 ? mel_floats : int64_t{mel_n_mel} * 201;
    if (!mel.empty()) {
        out.append(reinterpret_cast<const char *>(mel.data()), mel.size() * sizeof(float));
    } else {
        for (int64_t i = 0; i < floats; ++i) put_u32(out, 0x3F800000u);  // 1.0f
    }
    put_i32(out, vocab_count >= 0 ? vocab_count : static_cast<int32_t>(vocab.size()));
    for (const auto & t : vocab) {
        put_u32(out, static_cast<uint32_t>(t.size()));
        out += t;
    }
    for (const auto & t : tensors) {
        put_i32(out, static_cast<int32_t>(t.ne.size()));
        put_i32(out, static_cast<int32_t>(t.name.size()));
        put_i32(out, t.type);
        for (int32_t e : t.ne) put_i32(out, e);
        out += t.name;
        if (!t.payload.empty()) out += t.payload;
        else
            for (uint64_t i = 0; i < t.payload_bytes; ++i) out.push_back(static_cast<char>(i & 0xFF));
    }
    return out;
}

std::size_t WhisperBinWriter::vocab_end() const {
    // Tensors come last, so the size without them is the offset wanted.
    WhisperBinWriter copy = *this;
    copy.tensors.clear();
    return copy.bytes().size();
}

}  // namespace harkwell::testing
