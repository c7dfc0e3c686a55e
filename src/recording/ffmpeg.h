// The FFmpeg command-line tool: where it is, and the capture command of a recording. Everything
// here but the search is a pure function of its arguments.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

namespace kavrel::recording {

inline constexpr std::string_view kFfmpegMissing =
    "FFmpeg не найден. Установите Gyan.FFmpeg.Essentials через winget";

// root/tools/ffmpeg, else `ffmpeg` on PATH: the first that is an existing regular file (an empty
// root has no tools folder). Searched anew at every call. Throws Failure(kFfmpegMissing) when
// neither exists.
std::filesystem::path ffmpeg_path(const std::filesystem::path& root);

// ffprobe beside the FFmpeg that `ffmpeg_path` finds, else the one on PATH, else the bare name.
std::string ffprobe_path(const std::filesystem::path& root);

// The desktop capture device of the command line.
enum class CaptureDevice { gdigrab, x11grab };

struct CaptureBase {
  std::vector<std::string> arguments;  // from the executable up to and including "-an"
  boost::json::array layout;           // one entry per screen: id, name, x, y, width, height,
                                       // source_width, source_height
};

// The frames a second the desktop is captured at, and the longest stretch of video that is not
// yet on the disk: a key frame starts a fragment of the file, which FFmpeg writes out whole.
inline constexpr int kCaptureFramesPerSecond = 20;
inline constexpr int kKeyFrameSeconds = 2;

// `screens`: monitor records (id, name, x, y, width, height, primary), non-empty, sorted by x
// then y. gdigrab captures the canvas of the virtual desktop by offsets; x11grab captures it
// from `display` (the X display name, e.g. ":0") at "+left,top". Every frame is stamped with the
// wall-clock time it was captured and keeps it, less `origin`: video second 0 is `origin`, the
// moment the session started, whenever FFmpeg gets to its first frame (which is shown from 0 on),
// and a frame the encoder could not take in time is left out rather than moved. FFmpeg writes its
// progress (key=value lines, see progress.h) to standard error every half second.
CaptureBase build_recording_base(const std::string& ffmpeg, const boost::json::array& screens,
                                 CaptureDevice device, std::chrono::system_clock::time_point origin,
                                 std::string_view display = {});

// "[0:v]crop=W:H:X:Y,setpts='if(eq(N,0),0,PTS-ORIGIN/TB)'[v0];…" (ORIGIN in seconds since the
// epoch, six decimals) and, for several entries, the xstack chain.
std::string filter_graph(const boost::json::array& layout,
                         std::chrono::system_clock::time_point origin);

// The encoder arguments of launch attempt 0 (veryfast, crf 19, zerolatency) or 1 (ultrafast, crf
// 21).
std::vector<std::string> encoder_variant(int attempt);

// The whole command line: the base, the attempt's encoder, "-pix_fmt yuv420p", frames at their
// own times, a key frame every kKeyFrameSeconds, each fragment written out as soon as it is
// complete, the fragmented MP4 flags and the output path.
std::vector<std::string> recording_command(const CaptureBase& base, int attempt,
                                           const std::filesystem::path& output);

}  // namespace kavrel::recording
