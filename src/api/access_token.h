// The local access token: the per-install secret behind the launch link and the session cookie.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kavrel::api {

// 40 to 100 characters, each a letter, a digit, "_" or "-".
bool is_accepted_token(std::string_view token);

// 48 secure random bytes in URL-safe Base64 without padding: 64 characters.
std::string generate_token();

// The token of this install: the stored one when the file holds an accepted token (surrounding
// white space removed), else a new one written to `token_file` through a ".tmp" sibling in one
// atomic replace, readable by the user only. Creates the configuration folder. Throws FileError
// when the folder or the file cannot be written. Runs once at start-up.
std::string local_access_token(const std::filesystem::path& config_dir,
                               const std::filesystem::path& token_file);

// Equality of two secrets in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kavrel::api
