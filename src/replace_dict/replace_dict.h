#pragma once
// Entry points of the replacement dictionary for the rest of the app.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "paths/path_resolver.h"
#include "replace_dict/dict_matcher.h"
#include "replace_dict/dict_runtime.h"

namespace quorvel::replace_dict {

inline constexpr const char * kDictFileName = "postprocess.json";

using paths::PathResolver;
// Runs a job off the caller's thread (the blocking pool); nothing waits for it.
using Spawner = std::function<void(std::function<void()>)>;

// Reloads `postprocess.json` (writing the default rules the first time) and publishes it.
std::expected<std::size_t, std::string> refresh_runtime(ReplaceDictRuntimeStore & store, const PathResolver & resolve);

// Refreshes in the background and logs the outcome; returns at once.
void schedule_runtime_refresh(ReplaceDictRuntimeStore & store, PathResolver resolve, const Spawner & spawn,
                              std::string reason);

// A transcription's pass over one text: the text and the number of replacements. A transcription that
// runs several texts takes one snapshot and uses one of its matchers for all of them.
ReplaceDictMatcher::Applied apply_text_replacements(const ReplaceDictMatcher & matcher, std::string_view text);
// The same with the standard matcher of the dictionary in force.
ReplaceDictMatcher::Applied apply_text_replacements(const ReplaceDictRuntimeStore & store, std::string_view text);

}  // namespace quorvel::replace_dict
