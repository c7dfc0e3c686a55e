#include "recording/probe.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "recording/ffmpeg.h"

namespace kavrel::recording {
namespace {

// ffprobe reads only the container's header, which takes well under a second; the limit is there
// so that a hung ffprobe (a file on a stalled network drive, say) cannot hold an upload forever.
constexpr std::chrono::seconds kProbeTimeout{120};

// The number the whole text holds, in plain decimal notation (the C locale's, whatever locale the
// process runs in); nothing for anything else, infinities and NaN included.
std::optional<double> decimal_number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Rounded to 3 decimals as decimal rounding of the exact binary value does it.
double round3(double value) {
  char buffer[400];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  double rounded = value;
  std::from_chars(buffer, written.ptr, rounded);
  return rounded;
}

}  // namespace

std::filesystem::path default_tools_root() {
  try {
    return platform::executable_path().parent_path();
  } catch (const Failure&) {
    return {};  // no application folder to look in: PATH alone is searched
  }
}

std::optional<double> probe(const std::filesystem::path& file, const std::filesystem::path& root) {
  const std::vector<std::string> arguments = {
      ffprobe_path(root), "-v", "error", "-show_entries", "format=duration", "-of",
      "default=nw=1:nk=1", file.string()};
  const platform::ProcessResult run = platform::run_process(arguments, kProbeTimeout);
  if (!run.started || run.timed_out || run.exit_code != 0) return std::nullopt;
  const auto seconds = decimal_number(text::trim(run.output));
  if (!seconds) return std::nullopt;
  return round3(*seconds);
}

}  // namespace kavrel::recording
