/*
 * Turns sample formats and system failure descriptions into message text, with no shared state.
 */
#include "platform/audio/audio_host.h"

namespace quorvel::platform::audio {

// The returned view refers to a string literal, so it never dangles.
std::string_view sample_format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "?";
}

std::string backend_error(std::string_view system_description) {
    // An empty description leaves the bare prefix, trailing space included.
    return "A backend-specific error has occurred: " + std::string(system_description);
}

}  // namespace quorvel::platform::audio
