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

}  // namespace kavrel::platform
