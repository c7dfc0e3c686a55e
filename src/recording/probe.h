// The duration of a media file, read with ffprobe.
#pragma once

#include <filesystem>
#include <optional>

namespace kavrel::recording {

// The folder of the running executable, where tools/ffmpeg is looked for.
std::filesystem::path default_tools_root();

// Seconds rounded to 3 decimals; nothing when ffprobe is missing, fails or prints no number.
// ffprobe is the one beside the FFmpeg found for `root` (the application folder; by default the
// folder of the running executable), else the one on PATH. Never throws.
std::optional<double> probe(const std::filesystem::path& file,
                            const std::filesystem::path& root = default_tools_root());

}  // namespace kavrel::recording
