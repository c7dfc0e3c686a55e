// Facts about the operating system and the user's environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::platform {

// The value of an environment variable when it is set and not empty.
std::optional<std::string> environment(std::string_view name);

// The platform's name as the diagnostic report gives it (for example "Linux").
std::string os_name();

// The user's home folder: HOME, else the password database; nothing when neither gives one.
std::optional<std::filesystem::path> home_directory();

// Makes sure the programs this process starts read their arguments as UTF-8: when the locale of
// the environment (LC_ALL, else LC_CTYPE, else LANG) is not a UTF-8 one, LC_ALL (when set) or else
// LC_CTYPE becomes "C.UTF-8". The dialogs' Russian texts are otherwise refused by them. Changes the
// environment: call on the main thread before any other thread exists.
void ensure_utf8_child_locale();

// True when the locale name names the UTF-8 character set ("ru_RU.UTF-8", "C.utf8").
bool is_utf8_locale(std::string_view name);

}  // namespace kavrel::platform
