#pragma once
// The JSON value of command results, event payloads and everything else the front end receives.
// Objects keep their members in insertion order, so a record's `to_json` decides the order the page
// sees; build map-like objects whose order is their keys' byte order by inserting in that order (or
// from a sorted nlohmann::json, which converts member by member).
//
// Command arguments stay nlohmann::json: the page's arguments arrive with their members sorted.
#include <nlohmann/json.hpp>

namespace quorvel {

using Json = nlohmann::ordered_json;

}  // namespace quorvel
