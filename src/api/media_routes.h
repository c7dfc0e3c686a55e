// Files for the page: recordings with byte ranges, snapshot images, clip and single-monitor
// exports, the personal dataset, and the upload of a video file.
#pragma once

#include <boost/json/value.hpp>

#include "api/exchange.h"
#include "api/routes.h"

namespace kavrel::api {

// GET /media/id: the recording named by its journal id, 200 or 206 with byte ranges, streamed in
// pieces of at most 1 MiB.
void get_media(Exchange& exchange, const Services& services);
// GET /snapshot/id: the JPEG image of a snapshot row.
void get_snapshot(Exchange& exchange, const Services& services);
// GET /api/clips/export?from=&to=&trade_id=&pre=: the clips of one trade or of a period as a
// download. A `from` or `to` not of the form YYYY-MM-DD, and any error of the export, are answered
// 400 with `error` = the error's own message, and not logged.
void get_clips_export(Exchange& exchange, const Services& services);
// GET /api/videos/id/monitor/n: one monitor of a recording as a download; any error (an n that is
// not an integer included) is answered 400 with `error` = its message, and not logged.
void get_monitor_export(Exchange& exchange, const Services& services);
// GET /api/dataset.csv: the dataset as a download (stores every trade's feature snapshot).
void get_dataset(Exchange& exchange, const Services& services);

// POST /api/videos: the body streamed into the media folder, its duration probed, a `videos` row
// inserted and the trades relinked. Answers `id`.
boost::json::value post_videos(Exchange& exchange, const Services& services);

}  // namespace kavrel::api
