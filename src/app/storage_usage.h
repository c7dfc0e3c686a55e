// How much space the journal data takes, as the page's storage card shows it.
#pragma once

#include <cstdint>

#include <boost/json/object.hpp>

#include "app/paths.h"

namespace kavrel::app {

// The stored sizes of the recordings, the files directly inside the snapshot and clip folders and
// the journal file. 0 when any of it cannot be read. Never throws.
std::uint64_t storage_bytes(const Paths& paths);

// `path` (the data folder), `provider` (the text setting read at start, "local" without one),
// `bytes`, `server_available` (always false).
boost::json::object storage_status(const Paths& paths, const Settings& settings_at_start);

}  // namespace kavrel::app
