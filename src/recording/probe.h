// The duration of a media file, read with ffprobe.
#pragma once

#include <filesystem>
#include <optional>

namespace kavrel::recording {

// Seconds rounded to 3 decimals; nothing when ffprobe is missing, fails or prints no number.
// Never throws.
std::optional<double> probe(const std::filesystem::path& file);

}  // namespace kavrel::recording
