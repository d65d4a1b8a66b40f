// The architecture table: one row per family, in lookup order. A family that has landed points its row at
// its own `harkwell::<family>::arch`; a row still holding a placeholder (name only) makes a file of that
// architecture load with status 2.
#include <array>

#include "core/arch.h"
#include "core/bin_loader.h"
#include "core/log.h"

namespace harkwell::funasr_nano {
extern const ArchOps arch;
}

namespace harkwell {
namespace {

// Families not built yet: the name is known, no slot is filled.
constexpr ArchOps pending(const char * name) { return ArchOps{.name = name}; }

constexpr ArchOps kParakeet = pending("parakeet");
constexpr ArchOps kCohere = pending("cohere_asr");
constexpr ArchOps kCanary = pending("canary");
constexpr ArchOps kQwen3Asr = pending("qwen3_asr");
constexpr ArchOps kVoxtral = pending("voxtral");
constexpr ArchOps kVoxtralRealtime = pending("voxtral_realtime");
constexpr ArchOps kCanaryQwen = pending("canary_qwen");
constexpr ArchOps kWhisper = pending("whisper");
constexpr ArchOps kMoonshine = pending("moonshine");
constexpr ArchOps kMoonshineStreaming = pending("moonshine_streaming");
constexpr ArchOps kSenseVoice = pending("sensevoice");
constexpr ArchOps kGigaam = pending("gigaam");
constexpr ArchOps kGranite = pending("granite_speech");
constexpr ArchOps kGraniteNar = pending("granite_speech_nar");
constexpr ArchOps kMedasr = pending("medasr");
constexpr ArchOps kMoss = pending("moss");
constexpr ArchOps kSortformer = pending("sortformer");

constexpr std::array<const ArchOps *, 18> kTable = {
    &kParakeet, &kCohere,    &kCanary,     &kQwen3Asr, &kVoxtral, &kVoxtralRealtime,
    &kCanaryQwen, &kWhisper, &kMoonshine,  &kMoonshineStreaming, &kSenseVoice, &funasr_nano::arch,
    &kGigaam,   &kGranite,   &kGraniteNar, &kMedasr,   &kMoss,    &kSortformer,
};

}  // namespace

std::span<const ArchOps * const> arch_table() { return kTable; }

}  // namespace harkwell

namespace harkwell::whisper {

// Until the Whisper family lands: the file is still read and checked, so a damaged legacy file reports
// its fault, and a sound one answers "not implemented".
harkwell_status load_from_bin(const char * path, const harkwell_model_load_params * params,
                              harkwell_model ** out) {
    if (path == nullptr || params == nullptr || out == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    bin_loader::WhisperBinModel bin;
    if (harkwell_status s = bin_loader::parse_whisper_bin(path, bin); s != HARKWELL_OK) return s;
    log_msg(HARKWELL_LOG_ERROR, "whisper-bin: %s is a legacy Whisper model, but this build has no Whisper family",
            path);
    return HARKWELL_ERR_NOT_IMPLEMENTED;
}

}  // namespace harkwell::whisper
