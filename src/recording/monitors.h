// The trader's displays as monitor records.
#pragma once

#include <boost/json/array.hpp>

namespace kavrel::recording {

// One record per monitor in the display server's order: `id` (0-based), `name` ("Монитор " + id+1),
// `x`, `y`, `width`, `height`, `primary`. Empty without a display. Never throws.
boost::json::array monitors();

}  // namespace kavrel::recording
