#pragma once
// Stand-in models (tools/fixtures/make_dictation_models.py, make_catalogue_models.py) laid in a model
// store at the catalogue's sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "model_store/catalog.h"

namespace quorvel::test {

namespace fs = std::filesystem;

// Copies a stand-in file and grows it to the catalogue's exact size. A model gets the growth as one
// unknown length-delimited field at the end of its protobuf message (sparse zeros), which the
// runtime skips (a known string field such as doc_string is copied several times on load, far
// slower); a GGUF file trailing zeros past its tensor data (sparse too), which nothing reads; text
// files get trailing line breaks.
inline void lay_file(const fs::path & from, const fs::path & to, std::uint64_t size) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    const auto have = fs::file_size(to);
    ASSERT_LE(have, size) << from;
    auto need = size - have;
    if (need == 0) return;
    if (to.extension() == ".gguf") {
        fs::resize_file(to, size);
        return;
    }
    std::ofstream out(to, std::ios::binary | std::ios::app);
    if (to.extension() == ".onnx") {
        auto varint = [](std::uint64_t v) {
            std::string s;
            do {
                s.push_back(static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
                v >>= 7;
            } while (v);
            return s;
        };
        const auto tag = varint((4000u << 3) | 2u);
        for (std::size_t len_bytes = 1; len_bytes <= 10; ++len_bytes) {
            const auto body = need - tag.size() - len_bytes;
            if (varint(body).size() != len_bytes) continue;
            out << tag << varint(body);
            out.close();
            fs::resize_file(to, size);
            return;
        }
        FAIL() << "no padding fits " << to;
    }
    out << std::string(need, '\n');
}

// Every directory model `type` needs, from the stand-ins in `models`.
inline void lay_models_of(quorvel::asr_model_type::AsrModelType type, const fs::path & models, const fs::path & store) {
    for (const auto * spec : quorvel::model_store::builtin_catalog().required_models(type))
        for (const auto & f : spec->files)
            lay_file(models / spec->dir_name / f.path, store / spec->dir_name / f.path, f.size);
}

inline void lay_dictation_models(const fs::path & models, const fs::path & store) {
    lay_models_of(quorvel::asr_model_type::AsrModelType::ParaformerChinese, models, store);
}

}  // namespace quorvel::test
