// Media through the program: recording playback with byte ranges (every range form, header order,
// content types, missing rows and files, a file larger than one transfer piece), snapshot images,
// and video uploads (names and extensions, start times, refusals and cut-off bodies that leave
// nothing behind, a real video that gets its duration and links an imported trade).
#include <sys/socket.h>

#include <boost/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "journal/database.h"
#include "platform/process.h"
#include "program_fixture.h"

// Compares what the program serves and stores with known bytes and rows. For playback and
// snapshots, a test starts the program, writes files into its data folder and inserts the matching
// rows directly with add_video() or add_snapshot(), then fetches them with get(). For uploads the
// direction turns round: upload() sends the body, and rows() and media_files() show what the
// program left in the database and on disk. The program and the tests share one SQLite file and
// one media folder, and both request helpers add the session cookie of the running program.
extern char** environ;

namespace kavrel::e2e {
namespace {

using boost::json::object;

constexpr std::string_view kGenericFailure =
    "Операция не выполнена. Подробности сохранены локально.";

// Bytes that differ from position to position, so that a shifted or reordered piece shows.
std::string patterned_bytes(std::size_t size) {
  // index * 7 alone repeats after 256 bytes; index / 251 adds 1 for each 251 bytes passed and
  // breaks that cycle. Byte 0 is 0 and byte 256 is (1792 + 1) % 256 = 1. The whole pattern repeats
  // after 251 * 256 = 64256 bytes, so a shift by a multiple of that would not show, while one by 1
  // MiB does: byte 1048576 is 81.
  std::string bytes(size, '\0');
  for (std::size_t index = 0; index < size; ++index) {
    bytes[index] = static_cast<char>((index * 7 + index / 251) % 256);
  }
  return bytes;
}

// 32 lower-case hex digits.
bool is_hex_id(std::string_view id) {
  // The length test is needed because an empty string also has no foreign character. Upper-case
  // digits fail.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Runs a program to its end; true when it exited with status 0.
bool run(const std::vector<std::string>& arguments) {
  return platform::run_process(arguments).exit_code == 0;
}

// Helpers that touch the journal open their own connection and drop it on return, so none stays
// open between a test's requests.
class ProgramMedia : public ProgramTest {
 protected:
  fs::path data() { return workspace().default_data_dir(); }
  fs::path media() { return data() / "media"; }
  fs::path snapshots() { return data() / "snapshots"; }
  journal::Connection journal() { return journal::connect(data() / "kavrel.sqlite3"); }

  void add_video(const std::string& id, const std::string& stored_name) {
    auto db = journal();
    // ?2 fills both the shown and the stored name. Duration 60 and size 0 are fixed whatever the
    // file holds, so a correct Content-Length in the playback tests has to come from the file, not
    // from the row.
    auto insert = db.prepare(
        "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at) "
        "VALUES (?1, ?2, ?2, '2024-03-05T10:00:00', 60, 0, '2024-03-05T11:00:00')");
    insert.bind(1, id);
    insert.bind(2, stored_name);
    insert.run();
  }

  void add_snapshot(const std::string& id, const std::string& stored_name) {
    auto db = journal();
    // ?1 serves as both id and kind, so the id doubles as the kind, as in "entry". The trade 't1'
    // is named here without a row in trades being inserted.
    auto insert = db.prepare(
        "INSERT INTO trade_artifacts (id, trade_id, kind, offset_sec, stored_name, created_at) "
        "VALUES (?1, 't1', ?1, 1.5, ?2, '2024-03-05T11:00:00')");
    insert.bind(1, id);
    insert.bind(2, stored_name);
    insert.run();
  }

  // Returns one object per row, keyed by column name, and an empty vector when nothing matches.
  std::vector<object> rows(const std::string& sql) {
    auto db = journal();
    auto select = db.prepare(sql);
    std::vector<object> found;
    while (select.step()) found.push_back(select.row_object());
    return found;
  }

  std::set<std::string> media_files() {
    std::set<std::string> names;
    std::error_code ignored;
    // With the error_code overload a missing folder gives an empty set instead of an exception.
    // The set also makes two listings comparable whatever order the directory returns.
    for (const auto& entry : fs::directory_iterator(media(), ignored)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  HttpResponse get(Program& program, const std::string& target, Fields headers = {}) {
    // headers is a copy, so the caller's list stays as it was; the cookie goes first and the
    // test's own headers follow in their order.
    headers.insert(headers.begin(), session_cookie(program.token()));
    return request(port(), "GET", target, headers);
  }

  HttpResponse upload(Program& program, Fields headers, std::string_view body) {
    headers.insert(headers.begin(), session_cookie(program.token()));
    return request(port(), "POST", "/api/videos", headers, body);
  }
};

TEST_F(ProgramMedia, PlaybackAnswersEveryRangeForm) {
  Program& program = start_healthy();
  const std::string file = patterned_bytes(5000);
  write_text(media() / "rec.mp4", file);
  add_video("v1", "rec.mp4");

  // first and length describe the bytes expected back; an absent range sends no Range header at
  // all.
  struct Case {
    std::string_view name;
    std::optional<std::string> range;
    int status;
    std::size_t first;
    std::size_t length;
  };
  // For 5000 bytes, the last 500 start at 4500, a suffix of 9000 is cut to the whole file, and an
  // end of 9999 is cut to 4999, leaving 100 bytes from 4900. Of several ranges only the first is
  // served. A header that makes no usable range, such as a reversed one or another unit, is
  // ignored: status 200 and the whole file, not an error.
  const Case cases[] = {
      {"no Range", std::nullopt, 200, 0, 5000},
      {"open end", "bytes=1000-", 206, 1000, 4000},
      {"first 100 bytes", "bytes=0-99", 206, 0, 100},
      {"suffix", "bytes=-500", 206, 4500, 500},
      {"suffix longer than the file", "bytes=-9000", 206, 0, 5000},
      {"end beyond the file", "bytes=4900-9999", 206, 4900, 100},
      {"only the first of several", "bytes=10-19,30-39", 206, 10, 10},
      {"end before start", "bytes=500-100", 200, 0, 5000},
      {"another unit", "items=0-1", 200, 0, 5000},
      {"no number", "bytes=-", 200, 0, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields headers;
    if (c.range) headers.emplace_back("Range", *c.range);
    const HttpResponse answer = get(program, "/media/v1", headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.length));
    // The last position is inclusive, hence the - 1: "bytes=1000-" gives "bytes 1000-4999/5000".
    // Content-Range is expected on the 200 answers too, as "bytes 0-4999/5000".
    EXPECT_EQ(answer.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                  std::to_string(c.first + c.length - 1) + "/5000");
    // A plain truth check keeps a mismatch from printing two binary bodies.
    EXPECT_TRUE(answer.body == file.substr(c.first, c.length))
        << "the body is not the file's bytes";
  }

  // The query string must not become part of the id: "v1?t=12" still finds v1.
  const HttpResponse whole = get(program, "/media/v1?t=12");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header_names(),
            frame_header_order({"Cache-Control", "Accept-Ranges", "Content-Length", "Content-Range"}));
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  expect_security_headers(whole);
  EXPECT_EQ(whole.header("Cache-Control"), "private, no-store");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

  // Well-formed ranges that hold no byte of the file: the last position is 4999, and a suffix of 0
  // asks for nothing. These get 416, unlike the unreadable "bytes=-" above, which is ignored.
  for (const std::string range : {"bytes=5000-", "bytes=-0"}) {
    SCOPED_TRACE(range);
    const HttpResponse beyond = get(program, "/media/v1", {{"Range", range}});
    EXPECT_EQ(beyond.status, 416);
    // The exact list in order, so it also shows what a 416 leaves out: Content-Type, Cache-Control
    // and Accept-Ranges.
    const std::vector<std::string> names = {"Server",
                                            "Date",
                                            "X-Content-Type-Options",
                                            "X-Frame-Options",
                                            "Referrer-Policy",
                                            "Permissions-Policy",
                                            "Cross-Origin-Resource-Policy",
                                            "Content-Security-Policy",
                                            "Content-Range",
                                            "Content-Length"};
    EXPECT_EQ(beyond.header_names(), names);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */5000");
    EXPECT_EQ(beyond.header("Content-Length"), "0");
    EXPECT_EQ(beyond.body, "");
  }
}

TEST_F(ProgramMedia, PlaybackTypesByExtensionAndAnswers404ForWhatTheJournalCannotReach) {
  Program& program = start_healthy();
  struct Type {
    std::string_view stored_name;
    std::string_view content_type;
  };
  // Upper-case .MOV shows that case does not matter; an unknown extension and a missing one both
  // fall back to video/mp4.
  const Type types[] = {
      {"a.MOV", "video/quicktime"}, {"b.webm", "video/webm"}, {"c.mkv", "video/x-matroska"},
      {"d.ts", "video/mp2t"},       {"e.xyz", "video/mp4"},   {"f", "video/mp4"},
  };
  for (const Type& type : types) {
    SCOPED_TRACE(type.stored_name);
    const std::string name(type.stored_name);
    write_text(media() / name, "data");
    add_video("type-" + name, name);
    const HttpResponse answer = get(program, "/media/type-" + name);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), type.content_type);
  }

  write_text(media() / "empty.mp4", "");
  add_video("empty", "empty.mp4");
  const HttpResponse empty = get(program, "/media/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  // A file without bytes has no first or last position to name, so the Content-Range that other
  // whole answers carry is left out.
  EXPECT_EQ(empty.header("Content-Range"), std::nullopt);

  // The row outlives its file here, and below a folder bears the stored name: both rows exist, but
  // neither leads to a regular file.
  write_text(media() / "deleted.mp4", "x");
  add_video("deleted", "deleted.mp4");
  fs::remove(media() / "deleted.mp4");
  fs::create_directories(media() / "folder.mp4");
  add_video("folder", "folder.mp4");
  // Rows that name files outside the media folder.
  add_video("parent", "../kavrel.sqlite3");
  add_video("dots", "..");
  // Five causes, one answer. "parent" points at the database, which does exist one level above
  // media, so its 404 comes from refusing the path and not from an absent file.
  for (const std::string id : {"deleted", "folder", "parent", "dots", "unknown"}) {
    SCOPED_TRACE(id);
    const HttpResponse missing = get(program, "/media/" + id);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("X-Frame-Options"), std::nullopt) << "the standard 404 page";
  }
}

TEST_F(ProgramMedia, PlaybackSendsAFileLargerThanOnePieceByteForByte) {
  Program& program = start_healthy();
  // 2621440 bytes are 2.5 MiB, so sending takes more than one piece and ends with a partial one if
  // pieces are 1 MiB.
  const std::string file = patterned_bytes(2'621'440);
  write_text(media() / "long.mp4", file);
  add_video("long", "long.mp4");

  const HttpResponse whole = get(program, "/media/long");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), "2621440");
  EXPECT_TRUE(whole.body == file);

  // Starts 576 bytes before the 1 MiB mark and ends past the 2 MiB mark, aligned to neither, so
  // the offsets have to be right at both ends.
  const HttpResponse across = get(program, "/media/long", {{"Range", "bytes=1048000-2097500"}});
  EXPECT_EQ(across.status, 206);
  EXPECT_EQ(across.header("Content-Range"), "bytes 1048000-2097500/2621440");
  // Both ends of a range are included, hence the + 1: 1049501 bytes.
  EXPECT_TRUE(across.body == file.substr(1048000, 2097500 - 1048000 + 1));
}

TEST_F(ProgramMedia, SnapshotIsAnsweredWholeOr404) {
  Program& program = start_healthy();
  // The bytes need not be a valid picture, as the file is sent as it is. The space after \xE0
  // matters: a hex digit there would be read as part of the escape.
  const std::string image = "\xFF\xD8\xFF\xE0 not much of a JPEG \xFF\xD9";
  write_text(snapshots() / "t1-entry.jpg", image);
  add_snapshot("entry", "t1-entry.jpg");
  // "exit" has a row but no file, "outside" leads to the existing database, and "unknown" below
  // has no row.
  add_snapshot("exit", "t1-exit.jpg");
  add_snapshot("outside", "../kavrel.sqlite3");

  const HttpResponse found = get(program, "/snapshot/entry");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.header_names(), frame_header_order({"Cache-Control", "Content-Length"}));
  EXPECT_EQ(found.header("Content-Type"), "image/jpeg");
  // A browser may keep a snapshot for 86400 seconds, one day, whereas recordings are sent with
  // no-store.
  EXPECT_EQ(found.header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(found.body, image);

  for (const std::string id : {"exit", "outside", "unknown"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(get(program, "/snapshot/" + id).status, 404);
  }
}

TEST_F(ProgramMedia, UploadStoresTheFileUnderANewIdWithItsOwnExtension) {
  Program& program = start_healthy();
  // The two headers are what the client sends, the other three fields what the journal must hold
  // afterwards. An absent filename_header leaves X-Filename out.
  struct Case {
    std::string_view name;
    std::optional<std::string> filename_header;
    std::string started_header;
    std::string filename;
    std::string extension;
    std::string started_at;
  };
  // Escapes are decoded before folders are cut off, so "..%2F..%2Fx.MOV" becomes "../../x.MOV" and
  // then "x.MOV"; backslashes count as separators too. An invalid escape like %ZZ and a plus sign
  // stay as they are. The stored extension is lower-cased and loses other characters, so ".G-Z"
  // becomes ".gz", while the shown name keeps its spelling. A name that only starts with a dot has
  // no extension and gets .mp4.
  const Case cases[] = {
      {"parent-folder steps", "..%2F..%2Fx.MOV", "2024-03-05T10:00:00", "x.MOV", ".mov",
       "2024-03-05T10:00:00"},
      {"no name", std::nullopt, "05.03.2024 10:00:00", "video.mp4", ".mp4", "2024-03-05T10:00:00"},
      // UTC 07:00 is 10:00 on the journal's Moscow wall clock.
      {"start with an offset", "%D0%97%D0%B0%D0%BF%D0%B8%D1%81%D1%8C.webm",
       "2024-03-05T07:00:00+00:00", "Запись.webm", ".webm", "2024-03-05T10:00:00"},
      {"backslash folders, odd escapes", "C:%5Cclips%5Ca%ZZ+b.tar.G-Z", "2024-03-05T10:00:00",
       "a%ZZ+b.tar.G-Z", ".gz", "2024-03-05T10:00:00"},
      {"hidden file", ".hidden", "2024-03-05T10:00:00", ".hidden", ".mp4", "2024-03-05T10:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A different body per case, so that a file stored under the wrong id would show.
    const std::string body = "not a video: " + std::string(c.name);
    Fields headers = {{"X-Started-At", c.started_header}};
    if (c.filename_header) headers.emplace_back("X-Filename", *c.filename_header);
    const HttpResponse answer = upload(program, headers, body);
    ASSERT_EQ(answer.status, 201) << answer.body;
    const auto result = boost::json::parse(answer.body).as_object();
    ASSERT_EQ(result.size(), 1u);
    const std::string id(result.at("id").as_string());
    EXPECT_TRUE(is_hex_id(id)) << id;

    const auto stored = rows("SELECT * FROM videos WHERE id = '" + id + "'");
    ASSERT_EQ(stored.size(), 1u);
    const object& row = stored.front();
    EXPECT_EQ(row.at("filename").as_string(), c.filename);
    // Only the extension comes from the client; the rest is the new id, so two uploads of one name
    // do not share a file.
    EXPECT_EQ(row.at("stored_name").as_string(), id + c.extension);
    EXPECT_EQ(row.at("started_at").as_string(), c.started_at);
    // The body is not a video, so no duration can be read from it. The upload is still accepted
    // and the column stays NULL.
    EXPECT_TRUE(row.at("duration").is_null());
    EXPECT_EQ(row.at("size"), static_cast<std::int64_t>(body.size()));
    // The first 19 characters are the date and time to the second; whatever follows them is not
    // checked.
    EXPECT_TRUE(has_shape(std::string(row.at("created_at").as_string()).substr(0, 19),
                          "####-##-##T##:##:##"));
    EXPECT_EQ(read_text(media() / (id + c.extension)), body);
  }
}

TEST_F(ProgramMedia, RefusedOrCutOffUploadLeavesNoRowAndNoFile) {
  Program& program = start_healthy();
  // Taken after the start, so that anything the program creates while starting is not counted as
  // left by an upload.
  const std::set<std::string> files_before = media_files();

  struct Case {
    std::string_view name;
    std::optional<std::string> started_header;
    std::string error;
  };
  // A missing header is refused like an unreadable one, with nothing after the colon.
  const Case cases[] = {
      {"no start time", std::nullopt, "Не удалось распознать время: "},
      {"unreadable start time", "вчера", "Не удалось распознать время: вчера"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields headers = {{"X-Filename", "x.mp4"}};
    if (c.started_header) headers.emplace_back("X-Started-At", *c.started_header);
    const HttpResponse answer = upload(program, headers, "bytes of a video");
    EXPECT_EQ(answer.status, 400);
    // Comparing the whole object rules out further keys. The extra parentheses are needed, as the
    // macro would otherwise split its arguments at the comma inside the braces.
    EXPECT_EQ(boost::json::parse(answer.body), (object{{"error", c.error}}));
  }

  // The client announces more than it sends, then ends its side of the connection.
  const Socket socket = connect_loopback(port());
  // Announces 2000000 bytes and sends 300000, enough for the program to have begun receiving the
  // body before it ends.
  socket.send_all(format_request("POST", "/api/videos",
                                 {session_cookie(program.token()),
                                  {"X-Filename", "cut.mp4"},
                                  {"X-Started-At", "2024-03-05T10:00:00"},
                                  {"Content-Length", "2000000"}},
                                 patterned_bytes(300'000)));
  ::shutdown(socket.fd(), SHUT_WR);
  // Only the sending side was shut down, so the answer can still be read from the same socket.
  const HttpResponse cut = parse_response(socket.read_all());
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(boost::json::parse(cut.body), (object{{"error", kGenericFailure}}));

  // Covers the two refused uploads and the cut-off one together. The file comparison also catches
  // a partial file under a temporary name in the media folder.
  EXPECT_TRUE(rows("SELECT id FROM videos").empty());
  EXPECT_EQ(media_files(), files_before);
}

TEST_F(ProgramMedia, UploadedVideoGetsItsDurationAndLinksAnImportedTrade) {
  Workspace& space = workspace();
  const fs::path video = space / "two-seconds.mp4";
  // Makes 2 seconds at 10 frames per second, in the workspace and not in the media folder. Without
  // a working ffmpeg and its libx264 encoder the test is skipped, not failed.
  if (!run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
            "testsrc=size=64x48:rate=10", "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264",
            "-preset", "ultrafast", "-y", video.string()})) {
    GTEST_SKIP() << "ffmpeg could not make a test video";
  }
  Program& program = start_healthy();
  const std::string csv =
      "Тикер;Операция;Объём;Цена;Дата\n"
      "sber;Покупка;10;250,5;05.03.2024 10:15:02\n"
      "sber;Продажа;10;251;05.03.2024 10:16:40\n";
  // The trade is imported before the video is sent, so the link checked below has to be made by
  // the upload.
  const HttpResponse imported =
      request(port(), "POST", "/api/import", {session_cookie(program.token())},
              boost::json::serialize(object{{"text", csv}}));
  ASSERT_EQ(imported.status, 200) << imported.body;

  const std::string bytes = read_text(video);
  const HttpResponse answer = upload(
      program, {{"X-Filename", "two-seconds.mp4"}, {"X-Started-At", "2024-03-05T10:15:01"}}, bytes);
  ASSERT_EQ(answer.status, 201) << answer.body;
  const std::string id(boost::json::parse(answer.body).at("id").as_string());

  const auto videos = rows("SELECT duration FROM videos");
  ASSERT_EQ(videos.size(), 1u);
  // The allowance of 0.05 s is half a frame at 10 frames per second, so a duration one frame off
  // fails.
  EXPECT_NEAR(videos.front().at("duration").to_number<double>(), 2.0, 0.05);
  const auto trades = rows("SELECT video_id, video_entry_sec, video_exit_sec FROM trades");
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades.front().at("video_id").as_string(), id);
  // Offsets count from the video's start at 10:15:01: the entry at 10:15:02 gives 1, the exit at
  // 10:16:40 gives 99. The exit lies far beyond the 2-second video, so the link does not need it
  // inside, and the offset is not cut to the duration.
  EXPECT_EQ(trades.front().at("video_entry_sec").to_number<double>(), 1.0);
  EXPECT_EQ(trades.front().at("video_exit_sec").to_number<double>(), 99.0);

  const HttpResponse played = get(program, "/media/" + id);
  EXPECT_EQ(played.status, 200);
  // Reading the duration and linking the trade must leave the stored file byte for byte as it was
  // sent.
  EXPECT_TRUE(played.body == bytes);
}

}  // namespace
}  // namespace kavrel::e2e
