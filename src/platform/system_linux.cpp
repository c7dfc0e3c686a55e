/*
 * Reads facts from the environment, uname and the password database, and adjusts the locale that
 * child programs inherit. The home and locale lookups go through environment(), so an empty
 * variable counts as unset there too.
 */
#include "platform/system.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace kavrel::platform {

std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string os_name() {
  struct utsname info {};
  if (::uname(&info) != 0) return "Linux";
  return info.sysname;
}

std::optional<std::filesystem::path> home_directory() {
  if (auto home = environment("HOME")) return std::filesystem::path(*home);
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// Compares only what lies between the first dot and any '@', lower-cased and without hyphens:
// "ru_RU.UTF-8" gives "utf8", while "C" has no dot and fails.
bool is_utf8_locale(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string codeset;
  for (const char c : name.substr(dot + 1)) {
    if (c == '@') break;
    if (c != '-') codeset += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return codeset == "utf8";
}

void ensure_utf8_child_locale() {
  const auto all = environment("LC_ALL");
  const auto ctype = all ? all : environment("LC_CTYPE") ? environment("LC_CTYPE") : environment("LANG");
  // With none of the three variables set, LC_CTYPE is still written below. A set LC_ALL must
  // itself be replaced, since it overrides LC_CTYPE.
  if (ctype && is_utf8_locale(*ctype)) return;
  ::setenv(all ? "LC_ALL" : "LC_CTYPE", "C.UTF-8", 1);
}

}  // namespace kavrel::platform
