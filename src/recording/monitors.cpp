/*
 * Turns the platform layer's display list into JSON records for callers, taking each id from the
 * display's place in that list, so an id holds only while the order stays the same.
 */
#include "recording/monitors.h"

#include <boost/json/object.hpp>
#include <string>

#include "platform/displays.h"

namespace kavrel::recording {

boost::json::array monitors() {
  boost::json::array records;
  const auto displays = platform::display_monitors();
  for (std::size_t index = 0; index < displays.size(); ++index) {
    const platform::DisplayMonitor& display = displays[index];
    const auto id = static_cast<std::int64_t>(index);
    boost::json::object record;
    record["id"] = id;
    // Names count from 1, so id 0 becomes "Монитор 1".
    record["name"] = "Монитор " + std::to_string(id + 1);
    record["x"] = display.x;
    record["y"] = display.y;
    record["width"] = display.width;
    record["height"] = display.height;
    record["primary"] = display.primary;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace kavrel::recording
