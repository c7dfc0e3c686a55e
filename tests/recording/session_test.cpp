// The recording status record in its idle form and the disk estimate.
#include "recording/session.h"

#include <gtest/gtest.h>

#include "../support/temp_folder.h"

namespace kavrel::recording {
namespace {

TEST(DiskStatus, HoursOfRecordingAndTheWarningBelowTwo) {
  struct Case {
    std::uint64_t free_bytes;
    double hours;
    bool warning;
  };
  for (const Case& c : {Case{50'000'000'000, 1.7, true}, Case{60'397'977'600, 2.0, false},
                        Case{0, 0.0, true}, Case{1'000'000'000'000, 33.1, false}}) {
    const auto disk = disk_status(c.free_bytes);
    EXPECT_EQ(disk.at("free_bytes").to_number<std::uint64_t>(), c.free_bytes);
    EXPECT_DOUBLE_EQ(disk.at("estimated_hours").as_double(), c.hours) << c.free_bytes;
    EXPECT_EQ(disk.at("warning"), c.warning) << c.free_bytes;
  }
}

TEST(RecordingStatus, IdleRecordReportsNoSessionAndTheRealDisk) {
  kavrel::testing::TempFolder folder;
  const market::MarketCollector market;
  const Recorder recorder(folder.path(), market);
  EXPECT_FALSE(recorder.active());
  EXPECT_FALSE(recorder.live_video().active);
  const auto status = recorder.recording_status(Clock::now());
  EXPECT_EQ(status.at("active"), false);
  EXPECT_TRUE(status.at("video_id").is_null());
  EXPECT_TRUE(status.at("started_at").is_null());
  EXPECT_TRUE(status.at("monitors").as_array().empty());
  EXPECT_TRUE(status.at("monitor_layout").as_array().empty());
  EXPECT_EQ(status.at("elapsed"), 0);
  EXPECT_GT(status.at("disk").at("free_bytes").to_number<double>(), 0);
  EXPECT_EQ(status.at("market").at("active"), false);
}

}  // namespace
}  // namespace kavrel::recording
