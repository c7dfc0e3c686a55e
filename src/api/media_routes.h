// Files for the page: recordings with byte ranges, snapshot images, the personal dataset, and the
// upload of a video file.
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
// GET /api/dataset.csv: the dataset as a download (stores every trade's feature snapshot).
void get_dataset(Exchange& exchange, const Services& services);

// POST /api/videos: the body streamed into the media folder, its duration probed, a `videos` row
// inserted and the trades relinked. Answers `id`.
boost::json::value post_videos(Exchange& exchange, const Services& services);

}  // namespace kavrel::api
