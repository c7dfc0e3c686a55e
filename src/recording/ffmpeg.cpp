#include "recording/ffmpeg.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include <boost/json/object.hpp>

#include "common/errors.h"
#include "platform/files.h"

namespace kavrel::recording {
namespace {

namespace fs = std::filesystem;

bool is_existing_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

std::int64_t integer_at(const boost::json::object& record, std::string_view key) {
  const boost::json::value* value = record.if_contains(key);
  if (value == nullptr) return 0;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64()) return static_cast<std::int64_t>(value->as_uint64());
  if (value->is_double()) return static_cast<std::int64_t>(value->as_double());
  return 0;
}

// The smallest rectangle that holds every screen; no rounding to even sizes.
struct Canvas {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

Canvas canvas_of(const boost::json::array& screens) {
  bool first = true;
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  for (const boost::json::value& entry : screens) {
    const boost::json::object& screen = entry.as_object();
    const std::int64_t x = integer_at(screen, "x");
    const std::int64_t y = integer_at(screen, "y");
    const std::int64_t screen_right = x + integer_at(screen, "width");
    const std::int64_t screen_bottom = y + integer_at(screen, "height");
    if (first) {
      left = x, top = y, right = screen_right, bottom = screen_bottom;
      first = false;
      continue;
    }
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, screen_right);
    bottom = std::max(bottom, screen_bottom);
  }
  return {left, top, right - left, bottom - top};
}

// Seconds since the epoch with six decimals, as FFmpeg's wall-clock timestamps count them.
std::string epoch_seconds(std::chrono::system_clock::time_point moment) {
  const auto micros =
      std::chrono::floor<std::chrono::microseconds>(moment.time_since_epoch()).count();
  const std::int64_t seconds = micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000;
  const std::int64_t fraction = micros - seconds * 1'000'000;
  std::string digits = std::to_string(fraction);
  digits.insert(0, 6 - digits.size(), '0');
  return std::to_string(seconds) + "." + digits;
}

}  // namespace

fs::path ffmpeg_path(const fs::path& root) {
  // The Windows build also looks through the WinGet package folders; Linux has no such place.
  if (!root.empty()) {
    const fs::path bundled = root / "tools" / "ffmpeg";
    if (is_existing_file(bundled)) return bundled;
  }
  if (const auto on_path = platform::find_on_path("ffmpeg")) return *on_path;
  throw Failure(std::string(kFfmpegMissing));
}

std::string ffprobe_path(const fs::path& root) {
  try {
    const fs::path beside = ffmpeg_path(root).parent_path() / "ffprobe";
    if (is_existing_file(beside)) return beside.string();
  } catch (const Failure&) {
    // No FFmpeg: the ffprobe on PATH, if any, may still read a duration.
  }
  if (const auto on_path = platform::find_on_path("ffprobe")) return on_path->string();
  return "ffprobe";
}

std::string filter_graph(const boost::json::array& layout,
                         std::chrono::system_clock::time_point origin) {
  // The first frame stands at 0 (the muxer would otherwise move the whole video to start with
  // it), every later one at its capture time since the origin.
  const std::string timing = "setpts='if(eq(N,0),0,PTS-" + epoch_seconds(origin) + "/TB)'";
  std::string graph;
  std::string labels;
  std::string positions;
  for (std::size_t index = 0; index < layout.size(); ++index) {
    const boost::json::object& entry = layout[index].as_object();
    const std::string x = std::to_string(integer_at(entry, "x"));
    const std::string y = std::to_string(integer_at(entry, "y"));
    const std::string label = "[v" + std::to_string(index) + "]";
    if (index > 0) {
      graph += ';';
      positions += '|';
    }
    graph += "[0:v]crop=" + std::to_string(integer_at(entry, "width")) + ":" +
             std::to_string(integer_at(entry, "height")) + ":" + x + ":" + y + "," + timing +
             label;
    labels += label;
    positions += x + "_" + y;
  }
  if (layout.size() > 1) {
    graph += ";" + labels + "xstack=inputs=" + std::to_string(layout.size()) +
             ":layout=" + positions + ":fill=black[outv]";
  }
  return graph;
}

CaptureBase build_recording_base(const std::string& ffmpeg, const boost::json::array& screens,
                                 CaptureDevice device, std::chrono::system_clock::time_point origin,
                                 std::string_view display) {
  const Canvas canvas = canvas_of(screens);
  CaptureBase base;
  for (const boost::json::value& item : screens) {
    const boost::json::object& screen = item.as_object();
    const std::int64_t width = integer_at(screen, "width");
    const std::int64_t height = integer_at(screen, "height");
    boost::json::object entry;
    entry["id"] = integer_at(screen, "id");
    const boost::json::value* name = screen.if_contains("name");
    entry["name"] = name != nullptr ? *name : boost::json::value(boost::json::string());
    entry["x"] = integer_at(screen, "x") - canvas.left;
    entry["y"] = integer_at(screen, "y") - canvas.top;
    entry["width"] = width;
    entry["height"] = height;
    entry["source_width"] = width;
    entry["source_height"] = height;
    base.layout.push_back(std::move(entry));
  }

  const std::string size = std::to_string(canvas.width) + "x" + std::to_string(canvas.height);
  std::vector<std::string>& args = base.arguments;
  // The progress goes to standard error as key=value lines instead of the statistics line.
  // Timestamps are the wall clock of each frame's capture, read as the device hands it over, and
  // kept as they are (-copyts) for the filter graph to count from the origin.
  args = {ffmpeg, "-hide_banner", "-loglevel", "warning", "-y", "-nostats", "-progress", "pipe:2",
          "-copyts"};
  const std::string framerate = std::to_string(kCaptureFramesPerSecond);
  if (device == CaptureDevice::gdigrab) {
    args.insert(args.end(), {"-f", "gdigrab", "-use_wallclock_as_timestamps", "1", "-framerate",
                             framerate, "-draw_mouse", "1", "-offset_x", std::to_string(canvas.left),
                             "-offset_y", std::to_string(canvas.top), "-video_size", size, "-i",
                             "desktop"});
  } else {
    // x11grab takes the rectangle's corner in the input name rather than as offsets.
    args.insert(args.end(),
                {"-f", "x11grab", "-use_wallclock_as_timestamps", "1", "-framerate", framerate,
                 "-draw_mouse", "1", "-video_size", size, "-i",
                 std::string(display) + "+" + std::to_string(canvas.left) + "," +
                     std::to_string(canvas.top)});
  }
  args.insert(args.end(), {"-filter_complex", filter_graph(base.layout, origin), "-map",
                           base.layout.size() > 1 ? "[outv]" : "[v0]", "-an"});
  return base;
}

std::vector<std::string> encoder_variant(int attempt) {
  if (attempt == 0) {
    return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "19", "-tune", "zerolatency"};
  }
  return {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "21"};
}

std::vector<std::string> recording_command(const CaptureBase& base, int attempt,
                                           const fs::path& output) {
  std::vector<std::string> command = base.arguments;
  const std::vector<std::string> encoder = encoder_variant(attempt);
  command.insert(command.end(), encoder.begin(), encoder.end());
  // Frames keep their own times (-fps_mode vfr): a constant rate would make the encoder repeat
  // the last picture for every frame it could not take, and each repeat costs it nearly as much
  // as a new picture, so that a slow machine falls further behind. A fragment ends at every key
  // frame and is written out with the packet that completes it, so that a recorder killed
  // outright leaves a playable file short of at most its last kKeyFrameSeconds.
  command.insert(command.end(),
                 {"-pix_fmt", "yuv420p", "-fps_mode", "vfr", "-force_key_frames",
                  "expr:gte(t,n_forced*" + std::to_string(kKeyFrameSeconds) + ")", "-flush_packets",
                  "1", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                  output.string()});
  return command;
}

}  // namespace kavrel::recording
