/*
 * Turns transcript segments, the finished result and progress reports into JSON objects; the
 * result builds its list from each segment's own conversion, and ordered_json keeps keys in the
 * order they are inserted.
 */
#include "transcribe/file_transcribe/file_transcribe_types.h"

namespace quorvel::transcribe {

using nlohmann::ordered_json;

ordered_json TranscribeSegment::to_json() const {
    ordered_json j = ordered_json::object();
    j["startMs"] = start_ms;
    j["endMs"] = end_ms;
    j["text"] = text;
    return j;
}

ordered_json TranscribeFileResult::to_json() const {
    // Made an array up front, so a result without segments gives [] rather than null.
    ordered_json list = ordered_json::array();
    for (const auto & s : segments) list.push_back(s.to_json());
    ordered_json j = ordered_json::object();
    j["segments"] = std::move(list);
    j["fullText"] = full_text;
    return j;
}

ordered_json TranscribeProgress::to_json() const {
    ordered_json j = ordered_json::object();
    j["currentSegment"] = current_segment;
    j["totalSegments"] = total_segments;
    j["percent"] = percent;
    j["currentText"] = current_text;
    j["stage"] = stage;
    return j;
}

}  // namespace quorvel::transcribe
