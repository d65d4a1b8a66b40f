#pragma once
// The stand-in models of a Chinese dictation install (tools/fixtures/make_dictation_models.py), laid
// in a model store at the catalogue's sizes.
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
// slower); text files get trailing line breaks.
inline void lay_file(const fs::path & from, const fs::path & to, std::uint64_t size) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    const auto have = fs::file_size(to);
    ASSERT_LE(have, size) << from;
    auto need = size - have;
    if (need == 0) return;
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

inline void lay_dictation_models(const fs::path & models, const fs::path & store) {
    const auto & catalog = quorvel::model_store::builtin_catalog();
    for (const auto * spec : catalog.required_models(quorvel::transcribe::AsrModelType::ParaformerChinese))
        for (const auto & f : spec->files)
            lay_file(models / spec->dir_name / f.path, store / spec->dir_name / f.path, f.size);
}

}  // namespace quorvel::test
