#pragma once
// The catalogue the system ships with, and the endpoints of the four built-in clients.
#include <string_view>

#include "ai_providers/catalog_model.h"

namespace quorvel::ai_providers {

// Base URLs of the providers whose clients are built in (the catalogue's entries with these ids
// carry the same values).
inline constexpr std::string_view kQwenBaseUrl = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr std::string_view kZhipuBaseUrl = "https://open.bigmodel.cn/api/paas/v4";
inline constexpr std::string_view kDoubaoBaseUrl = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr std::string_view kDeepSeekBaseUrl = "https://api.deepseek.com/v1";

// Version 1 with fifteen providers, all enabled with empty keys. Models without a fixed id get a
// fresh random UUID at every call (sixteen of them).
AiProviders default_ai_providers();

}  // namespace quorvel::ai_providers
