#pragma once
// The signed-in user's access token, kept in user_token.json in the application data directory.
// The file's presence is what "signed in" means; every operation works on the file anew, so a
// token written or removed anywhere is seen at once everywhere.
#include <expected>
#include <filesystem>
#include <string>

#include "http_utils/http_model.h"
#include "paths/path_resolver.h"

namespace quorvel::http_utils {

inline constexpr std::string_view kTokenFileName = "user_token.json";

class TokenStore {
public:
    explicit TokenStore(paths::PathResolver resolve) : resolve_(std::move(resolve)) {}

    std::expected<std::filesystem::path, std::string> get_token_path() const;
    // "未登录" when there is no token file.
    std::expected<TokenStorage, std::string> load_token() const;
    // Replaces the file whole in one rename; the file is readable by its owner only from the first
    // byte on. Of two saves at once, the later rename wins; a reader sees one token or the other.
    std::expected<void, std::string> save_token(std::string token, std::string token_type) const;
    // Succeeds without a log line when there is no file.
    std::expected<void, std::string> clear_token() const;
    // True when the file's metadata can be read, whatever it holds.
    bool has_token() const;

private:
    paths::PathResolver resolve_;
};

}  // namespace quorvel::http_utils
