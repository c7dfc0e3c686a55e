// Covered: the capture command of a monitor selection for both capture devices (canvas, offsets,
// layout entries, filter graph, map label, wall-clock timestamps counted from the session's start)
// over the arrangements that matter; the whole recording command of each encoder variant (frames
// at their own times, key frames and fragments written out every two seconds); where FFmpeg and
// ffprobe are found, and the failure without one.
#include "recording/ffmpeg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../support/path_override.h"
#include "../support/temp_folder.h"
#include "common/errors.h"

namespace kavrel::recording {
namespace {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

// The session's start of the commands below: 2024-03-05 07:00:00.123456 UTC.
const std::chrono::system_clock::time_point kOrigin{std::chrono::microseconds(1709622000123456)};
// Every frame at its capture time since kOrigin, the first at 0.
const std::string kTiming = "setpts='if(eq(N,0),0,PTS-1709622000.123456/TB)'";

// Builds one monitor entry as the code under test receives it. The visible number in the name is
// the id plus one, so id 0 is "Монитор 1"; the expected layouts below depend on that, because the
// name is carried over unchanged.
boost::json::object screen(std::int64_t id, std::int64_t x, std::int64_t y, std::int64_t width,
                           std::int64_t height, bool primary = false) {
  return {{"id", id},
          {"name", "Монитор " + std::to_string(id + 1)},
          {"x", x},
          {"y", y},
          {"width", width},
          {"height", height},
          {"primary", primary}};
}

// One arrangement of monitors with the exact text expected for it. The strings are compared as
// they stand, so a change in the order of JSON keys or filter options fails the tests just as a
// wrong number does.
struct Case {
  std::string_view name;
  boost::json::array screens;
  std::string left, top, size;  // of the canvas
  std::string graph;
  std::string map;
  std::string layout;  // the layout as compact JSON
};

// The table shared by both capture devices. Positions in the crops and layouts are counted from
// the canvas corner, not from the primary monitor. With monitors at x -1280 and 0, the corner is
// -1280, so the primary's crop starts at 0 - (-1280) = 1280 and the canvas is 2560 + 1280 = 3840
// wide; its height is the lowest bottom edge, the larger of 200 + 1024 and 1440. A single monitor
// is mapped straight from [v0], without xstack.
const std::vector<Case>& cases() {
  // Built on the first call, when a test is already running, so kTiming is initialised by then.
  static const std::vector<Case> table = {
      {"one monitor",
       {screen(0, 0, 0, 1920, 1080, true)},
       "0",
       "0",
       "1920x1080",
       "[0:v]crop=1920:1080:0:0," + kTiming + "[v0]",
       "[v0]",
       R"([{"id":0,"name":"Монитор 1","x":0,"y":0,"width":1920,"height":1080,)"
       R"("source_width":1920,"source_height":1080}])"},
      {"two side by side",
       {screen(0, 0, 0, 1920, 1080, true), screen(1, 1920, 0, 1920, 1080)},
       "0",
       "0",
       "3840x1080",
       "[0:v]crop=1920:1080:0:0," + kTiming + "[v0];[0:v]crop=1920:1080:1920:0," + kTiming +
           "[v1];[v0][v1]xstack=inputs=2:layout=0_0|1920_0:fill=black[outv]",
       "[outv]",
       R"([{"id":0,"name":"Монитор 1","x":0,"y":0,"width":1920,"height":1080,)"
       R"("source_width":1920,"source_height":1080},)"
       R"({"id":1,"name":"Монитор 2","x":1920,"y":0,"width":1920,"height":1080,)"
       R"("source_width":1920,"source_height":1080}])"},
      {"a secondary left of the primary, alone",
       {screen(1, -1920, 0, 1920, 1080)},
       "-1920",
       "0",
       "1920x1080",
       "[0:v]crop=1920:1080:0:0," + kTiming + "[v0]",
       "[v0]",
       R"([{"id":1,"name":"Монитор 2","x":0,"y":0,"width":1920,"height":1080,)"
       R"("source_width":1920,"source_height":1080}])"},
      {"three in a row, the outer two",
       {screen(0, 0, 0, 1920, 1080, true), screen(2, 3840, 0, 1920, 1080)},
       "0",
       "0",
       "5760x1080",
       "[0:v]crop=1920:1080:0:0," + kTiming + "[v0];[0:v]crop=1920:1080:3840:0," + kTiming +
           "[v1];[v0][v1]xstack=inputs=2:layout=0_0|3840_0:fill=black[outv]",
       "[outv]",
       R"([{"id":0,"name":"Монитор 1","x":0,"y":0,"width":1920,"height":1080,)"
       R"("source_width":1920,"source_height":1080},)"
       R"({"id":2,"name":"Монитор 3","x":3840,"y":0,"width":1920,"height":1080,)"
       R"("source_width":1920,"source_height":1080}])"},
      {"different heights, the shorter one lower and left of the primary",
       {screen(1, -1280, 200, 1280, 1024), screen(0, 0, 0, 2560, 1440, true)},
       "-1280",
       "0",
       "3840x1440",
       "[0:v]crop=1280:1024:0:200," + kTiming + "[v0];[0:v]crop=2560:1440:1280:0," + kTiming +
           "[v1];[v0][v1]xstack=inputs=2:layout=0_200|1280_0:fill=black[outv]",
       "[outv]",
       R"([{"id":1,"name":"Монитор 2","x":0,"y":200,"width":1280,"height":1024,)"
       R"("source_width":1280,"source_height":1024},)"
       R"({"id":0,"name":"Монитор 1","x":1280,"y":0,"width":2560,"height":1440,)"
       R"("source_width":2560,"source_height":1440}])"},
      {"odd sizes are passed as they are",
       {screen(0, 0, 0, 1365, 767, true)},
       "0",
       "0",
       "1365x767",
       "[0:v]crop=1365:767:0:0," + kTiming + "[v0]",
       "[v0]",
       R"([{"id":0,"name":"Монитор 1","x":0,"y":0,"width":1365,"height":767,)"
       R"("source_width":1365,"source_height":767}])"},
  };
  return table;
}

// The end of the command that does not depend on the capture device: the filter graph, the label
// it produces and no sound.
Arguments tail(const Case& c) { return {"-filter_complex", c.graph, "-map", c.map, "-an"}; }

// Takes the head by value, so the caller's list stays as it was. The encoder test relies on this,
// since it extends the same base.arguments for both variants.
Arguments joined(Arguments head, const Arguments& rest) {
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

TEST(BuildRecordingBase, GdigrabCapturesTheCanvasByOffsets) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const CaptureBase base =
        build_recording_base("tools/ffmpeg.exe", c.screens, CaptureDevice::gdigrab, kOrigin);
    // The whole list is compared in order, because FFmpeg applies the options in front of -i to
    // that input. Moving -framerate or -video_size behind it would give them another meaning. Here
    // the canvas corner is passed as two separate offsets, negative when a monitor lies left of
    // the primary.
    const Arguments expected =
        joined({"tools/ffmpeg.exe", "-hide_banner", "-loglevel", "warning", "-y", "-nostats",
                "-progress", "pipe:2", "-copyts", "-f", "gdigrab", "-use_wallclock_as_timestamps",
                "1", "-framerate", "20", "-draw_mouse", "1", "-offset_x", c.left, "-offset_y", c.top,
                "-video_size", c.size, "-i", "desktop"},
               tail(c));
    EXPECT_EQ(base.arguments, expected);
    EXPECT_EQ(boost::json::serialize(base.layout), c.layout);
  }
}

TEST(BuildRecordingBase, X11grabNamesTheCanvasCornerInTheInput) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The last argument is the display, which becomes the beginning of the input name.
    const CaptureBase base =
        build_recording_base("tools/ffmpeg", c.screens, CaptureDevice::x11grab, kOrigin, ":1");
    // There are no offset options for this device; the corner follows the display after a plus
    // sign. A negative corner keeps its own sign, so the monitor left of the primary gives
    // ":1+-1920,0".
    const Arguments expected =
        joined({"tools/ffmpeg", "-hide_banner", "-loglevel", "warning", "-y", "-nostats",
                "-progress", "pipe:2", "-copyts", "-f", "x11grab", "-use_wallclock_as_timestamps",
                "1", "-framerate", "20", "-draw_mouse", "1", "-video_size", c.size, "-i",
                ":1+" + c.left + "," + c.top},
               tail(c));
    EXPECT_EQ(base.arguments, expected);
    EXPECT_EQ(boost::json::serialize(base.layout), c.layout);
  }
}

TEST(FilterGraph, CountsEachFrameFromTheOriginToTheMicrosecond) {
  // The fraction must keep all six digits. An origin 42 microseconds past the second is .000042;
  // without the leading zeros it would read as .42 and shift every frame by almost half a second.
  // A whole second still gets six zeros.
  const struct {
    std::int64_t origin_micros;
    std::string_view origin;
  } cases[] = {{1709622000123456, "1709622000.123456"},
               {1709622000000042, "1709622000.000042"},
               {1709622000000000, "1709622000.000000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const std::chrono::system_clock::time_point origin{std::chrono::microseconds(c.origin_micros)};
    const CaptureBase base = build_recording_base(
        "ffmpeg", boost::json::array{screen(0, 0, 0, 640, 360, true)}, CaptureDevice::x11grab,
        origin, ":0");
    // The graph is built again from the finished layout alone, so the layout and an origin are
    // enough to reproduce it. The escaping-free quotes around the expression keep its commas from
    // being read as separators between filters.
    EXPECT_EQ(filter_graph(base.layout, origin),
              "[0:v]crop=640:360:0:0,setpts='if(eq(N,0),0,PTS-" + std::string(c.origin) +
                  "/TB)'[v0]");
  }
}

TEST(RecordingCommand, AddsTheEncoderVariantThePixelFormatTheFragmentsAndTheOutput) {
  const CaptureBase base =
      build_recording_base("ffmpeg", boost::json::array{screen(0, 0, 0, 1920, 1080, true)},
                           CaptureDevice::x11grab, kOrigin, ":0");
  // The part that both encoder variants share. The key frame expression compares the time with
  // twice the number of key frames forced so far, so it holds at 0, 2, 4 seconds and so on. As
  // +frag_keyframe starts a fragment at a key frame, the file also gains a fragment at that pace.
  const Arguments fragments = {"-pix_fmt",          "yuv420p",
                               "-fps_mode",         "vfr",
                               "-force_key_frames", "expr:gte(t,n_forced*2)",
                               "-flush_packets",    "1",
                               "-movflags",         "+frag_keyframe+empty_moov+default_base_moof",
                               "media/a.mp4"};
  // The second argument selects the variant by index. Variant 0 carries -tune zerolatency; variant
  // 1 uses a faster preset with a higher crf and no tuning.
  EXPECT_EQ(recording_command(base, 0, "media/a.mp4"),
            joined(joined(base.arguments, {"-c:v", "libx264", "-preset", "veryfast", "-crf", "19",
                                           "-tune", "zerolatency"}),
                   fragments));
  EXPECT_EQ(
      recording_command(base, 1, "media/a.mp4"),
      joined(joined(base.arguments, {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "21"}),
             fragments));
}

using kavrel::testing::PathOverride;

// Makes a stand-alone script that can be run, for the places where a program is looked up on PATH.
// The permissions are set after writing, since a newly written text file is not executable.
void make_program(const fs::path& file) {
  kavrel::testing::write_text(file, "#!/bin/sh\nexit 0\n");
  fs::permissions(file, fs::perms::owner_all);
}

TEST(FfmpegPath, TheBundledCopyComesBeforePathAndFfprobeIsTakenBesideIt) {
  kavrel::testing::TempFolder folder;
  const fs::path root = folder / "app";
  const fs::path bin = folder / "bin";
  make_program(bin / "ffmpeg");
  make_program(bin / "ffprobe");
  // Has to stay in scope for the whole test: the lookups below must see only this folder, not an
  // FFmpeg installed on the machine.
  const PathOverride path(bin.string());

  // PATH alone.
  fs::create_directories(root);
  EXPECT_EQ(ffmpeg_path(root), bin / "ffmpeg");
  EXPECT_EQ(ffprobe_path(root), (bin / "ffprobe").string());

  // tools/ffmpeg wins, even without its executable bit; its ffprobe is the one beside it.
  kavrel::testing::write_text(root / "tools" / "ffmpeg", "binary");
  EXPECT_EQ(ffmpeg_path(root), root / "tools" / "ffmpeg");
  EXPECT_EQ(ffprobe_path(root), (bin / "ffprobe").string()) << "none beside it yet";
  kavrel::testing::write_text(root / "tools" / "ffprobe", "binary");
  EXPECT_EQ(ffprobe_path(root), (root / "tools" / "ffprobe").string());

  // A folder of that name is no FFmpeg.
  fs::remove_all(root / "tools");
  // Something exists at the bundled path again, but it is a directory, so the lookup has to go on
  // to PATH.
  fs::create_directories(root / "tools" / "ffmpeg");
  EXPECT_EQ(ffmpeg_path(root), bin / "ffmpeg");
}

TEST(FfmpegPath, NoFfmpegAnywhereIsAFailureWithTheInstallHint) {
  kavrel::testing::TempFolder folder;
  fs::create_directories(folder / "empty-bin");
  const PathOverride path((folder / "empty-bin").string());
  try {
    ffmpeg_path(folder.path());
    ADD_FAILURE() << "no failure";
  } catch (const Refusal&) {
    // Refusal is caught ahead of Failure, so that a Refusal which is also a Failure could not slip
    // through the second handler and count as a pass.
    ADD_FAILURE() << "a refusal rather than a failure";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(),
                 "FFmpeg не найден. Установите Gyan.FFmpeg.Essentials через winget");
  }
  // Unlike ffmpeg_path, a missing ffprobe does not throw; the caller gets a name it can still try
  // to run.
  EXPECT_EQ(ffprobe_path(folder.path()), "ffprobe") << "the bare name";

  // With only ffprobe on PATH it is found by itself, although there is still no FFmpeg to look
  // beside.
  make_program(folder / "empty-bin" / "ffprobe");
  EXPECT_EQ(ffprobe_path(folder.path()), (folder / "empty-bin" / "ffprobe").string());
}

}  // namespace
}  // namespace kavrel::recording
