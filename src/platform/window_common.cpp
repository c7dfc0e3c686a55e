// The parts of the window that need no GTK: download names and the origin rule.
#include <string>
#include <system_error>

#include "platform/window.h"

namespace kavrel::platform {

namespace {

// The last path segment of the server's name, with control characters dropped.
std::string plain_file_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (const char c : suggested) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  }
  const auto first = name.find_first_not_of(' ');
  const auto last = name.find_last_not_of(' ');
  name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

}  // namespace

std::filesystem::path download_destination(const std::filesystem::path& folder,
                                           std::string_view suggested_name) {
  const std::string name = plain_file_name(suggested_name);
  std::error_code error;
  auto candidate = folder / name;
  if (!std::filesystem::exists(candidate, error)) return candidate;
  // "clip.mp4" → "clip (1).mp4"; a leading dot is part of the stem, not an extension.
  const auto dot = name.find_last_of('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  for (int number = 1;; ++number) {
    candidate = folder / (stem + " (" + std::to_string(number) + ")" + extension);
    if (!std::filesystem::exists(candidate, error)) return candidate;
  }
}

bool same_origin(std::string_view url, std::string_view origin) {
  // A blob: address belongs to the origin that made it.
  if (url.starts_with("blob:")) url.remove_prefix(5);
  if (!url.starts_with(origin)) return false;
  const auto rest = url.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace kavrel::platform
