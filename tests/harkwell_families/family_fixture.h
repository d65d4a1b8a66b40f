#pragma once
// What every family test reads from its kit folder: the golden record, raw f32 arrays, and owned models and
// sessions loaded through the exported entries.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harkwell.h"

namespace harkwell::family_test {

inline std::string kit_dir(const std::string & family) {
    return std::string(QUORVEL_SOURCE_DIR) + "/tests/harkwell_families/" + family;
}

// One kit model of each family, for the tests that go over every family.
struct KitModel {
    const char * dir;
    const char * file;
};

inline constexpr KitModel kKitModels[] = {
    {"whisper", "tiny_f32.gguf"},         {"sensevoice", "tiny_f32.gguf"},       {"funasr_nano", "tiny_f32.gguf"},
    {"gigaam", "tiny_ctc_f32.gguf"},      {"parakeet", "tiny_tdt.gguf"},         {"qwen3_asr", "tiny.gguf"},
    {"granite_speech", "tiny_f32.gguf"},  {"granite_speech_nar", "tiny_f32.gguf"}, {"voxtral", "tiny_f32.gguf"},
    {"voxtral_realtime", "tiny_f32.gguf"}, {"moss", "tiny_f32.gguf"},            {"canary_qwen", "tiny.gguf"},
    {"medasr", "tiny_f32.gguf"},          {"sortformer", "tiny_f32.gguf"},       {"canary", "tiny_f32.gguf"},
    {"cohere", "tiny_f32.gguf"},          {"moonshine", "tiny_f32.gguf"},        {"moonshine_streaming", "tiny_f32.gguf"},
};

// The kit models, and the variants whose roads differ: an embedded diariser, cache-aware streaming with several
// talkers, a transducer head.
inline std::vector<KitModel> kit_models_and_variants() {
    std::vector<KitModel> out(std::begin(kKitModels), std::end(kKitModels));
    out.push_back({"parakeet", "tiny_ctc_diar.gguf"});
    out.push_back({"parakeet", "tiny_rnnt_stream_mt.gguf"});
    out.push_back({"gigaam", "tiny_rnnt_f32.gguf"});
    return out;
}

// A test name for a kit model: its folder and its file's stem.
inline std::string kit_model_name(const KitModel & k) {
    const std::string file = k.file;
    return std::string(k.dir) + "_" + file.substr(0, file.find('.'));
}

inline std::string kit_model_path(const KitModel & k) { return kit_dir(k.dir) + "/" + k.file; }

inline nlohmann::json golden(const std::string & family) {
    std::ifstream in(kit_dir(family) + "/golden.json");
    return nlohmann::json::parse(in);
}

inline std::vector<float> f32_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

// Mono 16-bit PCM WAV samples as floats (x / 32768); empty for anything else.
inline std::vector<float> wav_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
        return v;
    };
    if (bytes.size() < 12 || std::string(bytes.data(), 4) != "RIFF" || std::string(bytes.data() + 8, 4) != "WAVE") return {};
    bool pcm16_mono = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(bytes.data() + at, 4);
        const size_t size = u32(at + 4), body = at + 8;
        if (body + size > bytes.size()) return {};
        if (id == "fmt " && size >= 16)
            pcm16_mono = (u32(body) & 0xFFFFu) == 1 && (u32(body) >> 16) == 1 && (u32(body + 12) >> 16) == 16;
        if (id == "data") {
            if (!pcm16_mono) return {};
            std::vector<float> v(size / 2);
            for (size_t i = 0; i < v.size(); ++i) {
                const auto lo = static_cast<uint8_t>(bytes[body + 2 * i]);
                const auto hi = static_cast<uint8_t>(bytes[body + 2 * i + 1]);
                v[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)))) / 32768.0f;
            }
            return v;
        }
        at = body + size + (size & 1u);
    }
    return {};
}

// ||got - want|| / ||want||; 1 when the sizes differ.
inline double rel_error(const std::vector<float> & got, const std::vector<float> & want) {
    if (got.size() != want.size() || want.empty()) return 1.0;
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        num += (static_cast<double>(got[i]) - want[i]) * (static_cast<double>(got[i]) - want[i]);
        den += static_cast<double>(want[i]) * want[i];
    }
    return std::sqrt(num / den);
}

// A model and one session, freed session first.
class Loaded {
public:
    explicit Loaded(const std::string & path, int32_t n_ctx = 0, int32_t kv_type = 0) {
        status = harkwell_model_load_file(path.c_str(), nullptr, &model);
        if (status != HARKWELL_OK) return;
        harkwell_session_params p;
        harkwell_session_params_init(&p);
        p.n_ctx = n_ctx;
        p.kv_type = kv_type;
        p.n_threads = 2;
        status = harkwell_session_init(model, &p, &session);
    }
    ~Loaded() {
        harkwell_session_free(session);
        harkwell_model_free(model);
    }
    Loaded(const Loaded &) = delete;
    Loaded & operator=(const Loaded &) = delete;

    harkwell_status status = HARKWELL_OK;
    harkwell_model * model = nullptr;
    harkwell_session * session = nullptr;
};

}  // namespace harkwell::family_test
