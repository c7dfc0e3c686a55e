// Command routes of the recording: start, stop, and the storage-folder change that a running
// recording forbids.
#pragma once

#include <boost/json/value.hpp>

#include "api/exchange.h"
#include "api/routes.h"

namespace kavrel::api {

// POST /api/recording/start: `monitors` (default the empty list), `symbols` and `moex_symbols`
// (default empty lists; each element taken as text) and `context_after_sec` (default 60), handed
// to the recorder as they came. Answers the recording status record (status 201). Refusals are
// the recorder's ("Запись уже идёт", "Не выбран ни один монитор", the disk reserve, …); a symbol
// list that is neither a list nor null is a failure.
boost::json::value post_recording_start(Exchange& exchange, const Services& services);

// POST /api/recording/stop: the stop result `video_id`, `duration`, `size`. Reads no body.
// Refusal "Запись не запущена" while idle.
boost::json::value post_recording_stop(Exchange& exchange, const Services& services);

// POST /api/storage/select: refused with "Сначала завершите запись" while a recording runs,
// before the body is read. Otherwise `provider` (default "local", taken as text) goes to
// choose_storage_folder with the services' folder dialog, and its record is the answer; the
// request waits while the dialog is open.
boost::json::value post_storage_select(Exchange& exchange, const Services& services);

}  // namespace kavrel::api
