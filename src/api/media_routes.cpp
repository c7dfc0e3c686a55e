#include "api/media_routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "analytics/dataset.h"
#include "api/frame.h"
#include "api/range.h"
#include "common/errors.h"
#include "common/hex_id.h"
#include "common/local_time.h"
#include "common/utf8.h"
#include "journal/database.h"
#include "journal/readers.h"
#include "platform/files.h"
#include "recording/linking.h"
#include "recording/media.h"
#include "recording/probe.h"

namespace kavrel::api {
namespace {

namespace fs = std::filesystem;

// An open file descriptor, closed when it goes.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  int fd = -1;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Files go to and come from the connection in pieces of at most this size.
constexpr std::size_t kTransferPieceBytes = 1'048'576;

constexpr std::string_view kVideoStoredName = "SELECT stored_name FROM videos WHERE id = ?1";
constexpr std::string_view kSnapshotStoredName =
    "SELECT stored_name FROM trade_artifacts WHERE id = ?1";
constexpr std::string_view kInsertVideo =
    "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The path component of the request target: everything before "?".
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The text after the last "/".
std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A stored name must be a bare file name, so that a damaged or hostile row cannot point outside
// its data folder.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The `stored_name` of the row with that id, read on a connection of its own that is closed at
// once; nothing when there is no such row or the name is not a plain file name.
std::optional<std::string> stored_name_of(const fs::path& db_path, std::string_view sql,
                                          std::string_view id) {
  journal::Connection db = journal::connect(db_path);
  std::optional<std::string> name;
  {
    journal::Statement select = db.prepare(sql);
    select.bind(1, id);
    if (select.step()) name = select.text(0);
  }
  db.close();
  if (name && !is_plain_file_name(*name)) return std::nullopt;
  return name;
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The MIME type of a recording by its file name's extension; video/mp4 for any other.
std::string_view video_content_type(std::string_view file_name) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".mp4", "video/mp4"},   {".m4v", "video/x-m4v"},      {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
      {".mpg", "video/mpeg"},  {".mpeg", "video/mpeg"},      {".ts", "video/mp2t"},
      {".ogv", "video/ogg"},
  };
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "video/mp4";
  const std::string extension = lower_ascii(file_name.substr(dot));
  for (const Type& type : kTypes) {
    if (type.extension == extension) return type.mime;
  }
  return "video/mp4";
}

// Lenient percent-decoding: every valid %XX becomes its byte, anything else stays as it is ("+" too);
// bytes that do not decode as UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text) {
  auto hex_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 &&
        hex_value(text[at + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2])));
      at += 2;
    } else {
      bytes.push_back(text[at]);
    }
  }
  return utf8::sanitize(bytes);
}

// The uploaded file's name: the X-Filename header decoded, without any folder part.
std::string upload_name(const Exchange& exchange) {
  const std::string decoded = percent_decode(exchange.header("X-Filename").value_or("video.mp4"));
  const std::size_t separator = decoded.find_last_of("/\\");
  return separator == std::string::npos ? decoded : decoded.substr(separator + 1);
}

// The name's last extension with its dot, lower-cased ("x.MOV" → ".mov", "a.tar.gz" → ".gz"); a
// name that starts with its only dot or ends with a dot has none. Only a-z, 0-9 are kept after
// the dot, so that the stored name stays a plain, unsurprising file name; ".mp4" when nothing is
// left.
std::string upload_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return ".mp4";
  std::string extension = ".";
  for (const char c : lower_ascii(name.substr(dot + 1))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) extension.push_back(c);
  }
  return extension.size() > 1 ? extension : ".mp4";
}

// The body length the request announces; 0 without a Content-Length.
std::uint64_t content_length(const Exchange& exchange) {
  const auto header = exchange.header("Content-Length");
  if (!header) return 0;
  std::uint64_t length = 0;
  const auto [stop, error] =
      std::from_chars(header->data(), header->data() + header->size(), length);
  if (header->empty() || error != std::errc() || stop != header->data() + header->size()) {
    throw Refusal("Некорректная длина файла в запросе");
  }
  return length;
}

// Removes a file being written unless keep() was called: an upload that fails half-way leaves
// nothing behind.
class UploadedFile {
 public:
  explicit UploadedFile(fs::path path) : path_(std::move(path)) {}
  UploadedFile(const UploadedFile&) = delete;
  UploadedFile& operator=(const UploadedFile&) = delete;
  ~UploadedFile() {
    if (kept_) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// Closes a C stream on every path out of the copy.
struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};

// Copies exactly `length` body bytes into a new file, one piece at a time. Throws HttpError when
// the body ends early and FileError when the file cannot be written.
void copy_body(Exchange& exchange, const fs::path& file, std::uint64_t length) {
  // "x": the name is new; an existing file is never overwritten.
  std::unique_ptr<std::FILE, StreamCloser> out(std::fopen(file.c_str(), "wbx"));
  if (!out) throw FileError("cannot create " + file.string());
  std::vector<char> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kTransferPieceBytes)));
  std::uint64_t copied = 0;
  while (copied < length) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, piece.size()));
    const std::size_t got = exchange.read_body(piece.data(), wanted);
    if (got == 0) {
      throw HttpError("the upload ended after " + std::to_string(copied) + " of " +
                      std::to_string(length) + " bytes");
    }
    if (std::fwrite(piece.data(), 1, got, out.get()) != got) {
      throw FileError("cannot write " + file.string());
    }
    copied += got;
  }
  if (std::fclose(out.release()) != 0) throw FileError("cannot write " + file.string());
}

// Sends `length` bytes of the open file from `first` on, in pieces of at most 1 MiB.
void send_file_pieces(Exchange& exchange, int fd, std::uint64_t first, std::uint64_t length) {
  std::uint64_t sent = 0;
  while (sent < length) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, kTransferPieceBytes));
    const std::size_t got = exchange.write_file(fd, first + sent, wanted);
    sent += got;
    // A file that shrank ends the body short; the connection then closes.
    if (got < wanted) break;
  }
}

recording::MediaFolders media_folders(const Services& services) {
  const app::Paths& paths = *services.paths;
  return {paths.root, paths.media, paths.snapshots, paths.clips, paths.db};
}

// The first value of each query key; a key given empty counts as absent.
struct ExportQuery {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> trade_id;
  std::optional<std::string> pre;
};

ExportQuery export_query(std::string_view target) {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) throw Refusal("Некорректный адрес запроса");
  ExportQuery query;
  std::set<std::string, std::less<>> seen;
  for (const auto& param : url->params()) {
    if (!seen.insert(param.key).second) continue;
    std::optional<std::string> value;
    if (!param.value.empty()) value = param.value;
    if (param.key == "from") query.from = value;
    if (param.key == "to") query.to = value;
    if (param.key == "trade_id") query.trade_id = value;
    if (param.key == "pre") query.pre = value;
  }
  return query;
}

// Four digits, "-", two digits, "-", two digits.
bool is_date_form(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool dash = at == 4 || at == 7;
    if (dash ? text[at] != '-' : (text[at] < '0' || text[at] > '9')) return false;
  }
  return true;
}

// The monitor id of /api/videos/id/monitor/n: the fifth segment as a decimal integer with an
// optional sign.
std::int64_t monitor_number(const std::vector<std::string_view>& segments) {
  constexpr std::string_view kNotInteger = "Номер монитора должен быть целым числом";
  if (segments.size() < 5) throw Refusal(std::string(kNotInteger));
  std::string_view digits = segments[4];
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t number = 0;
  const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || stop != digits.data() + digits.size()) {
    throw Refusal(std::string(kNotInteger));
  }
  return number;
}

// The path without its leading and trailing "/", split at "/".
std::vector<std::string_view> path_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> segments;
  while (true) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Answers an exported MP4 file whole, streamed in pieces, as an attachment under its own name.
void send_export(Exchange& exchange, const fs::path& file, std::string_view cache_control) {
  const OpenFile open_file{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (open_file.fd < 0) throw FileError("cannot open " + file.string());
  const std::uintmax_t size = fs::file_size(file);
  Headers headers;
  headers.push_back({"Content-Type", "video/mp4"});
  headers.insert(headers.end(), security_headers().begin(), security_headers().end());
  headers.push_back({"Cache-Control", std::string(cache_control)});
  headers.push_back(
      {"Content-Disposition", "attachment; filename=\"" + file.filename().string() + "\""});
  headers.push_back({"Content-Length", std::to_string(size)});
  exchange.write_head(200, headers);
  send_file_pieces(exchange, open_file.fd, 0, size);
}

// Runs an export and answers its file; any error before the answer begins is answered 400 with
// the error's own message. These downloads are not written to the error log.
template <typename Export>
void answer_export(Exchange& exchange, std::string_view cache_control, Export&& make) {
  std::string message;
  try {
    send_export(exchange, make(), cache_control);
    return;
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
    message = "unknown error";
  }
  // An answer already under way cannot be replaced; the connection just closes.
  if (exchange.answered()) throw Failure("the export answer broke off: " + message);
  send_json(exchange, boost::json::object{{"error", message}}, 400);
}

}  // namespace

void get_clips_export(Exchange& exchange, const Services& services) {
  answer_export(exchange, "no-store", [&] {
    const ExportQuery query = export_query(exchange.target());
    for (const auto& date : {query.from, query.to}) {
      if (date && !is_date_form(*date)) throw Refusal("Дата должна быть в формате ГГГГ-ММ-ДД");
    }
    return recording::export_trade_clips(media_folders(services), query.from, query.to,
                                         query.trade_id, query.pre.value_or("15"));
  });
}

void get_monitor_export(Exchange& exchange, const Services& services) {
  answer_export(exchange, "private, no-store", [&] {
    const std::vector<std::string_view> segments = path_segments(path_of(exchange.target()));
    const std::int64_t monitor_id = monitor_number(segments);
    return recording::export_monitor_video(media_folders(services), std::string(segments[2]),
                                           monitor_id);
  });
}

void get_media(Exchange& exchange, const Services& services) {
  const std::string_view id = last_segment(path_of(exchange.target()));
  const auto stored_name = stored_name_of(services.journal.db, kVideoStoredName, id);
  if (!stored_name) {
    exchange.send_error(404);
    return;
  }
  const fs::path file = services.paths->media / *stored_name;
  std::error_code error;
  // The size of this moment is what is served: a recording still being written grows meanwhile.
  const bool is_file = fs::is_regular_file(file, error);
  const std::uintmax_t size = is_file ? fs::file_size(file, error) : 0;
  const OpenFile open_file{is_file && !error ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1};
  if (open_file.fd < 0) {
    exchange.send_error(404);
    return;
  }

  const RangeAnswer range = read_range(exchange.header("Range"), size);
  const std::string size_text = std::to_string(size);
  if (range.kind == RangeAnswer::Kind::Unsatisfiable) {
    Headers headers = security_headers();
    headers.push_back({"Content-Range", "bytes */" + size_text});
    headers.push_back({"Content-Length", "0"});
    exchange.write_head(416, headers);
    return;
  }
  const bool partial = range.kind == RangeAnswer::Kind::Partial;
  const std::uint64_t first = partial ? range.first : 0;
  const std::uint64_t length = partial ? range.last - range.first + 1 : size;

  Headers headers;
  headers.push_back({"Content-Type", std::string(video_content_type(*stored_name))});
  headers.insert(headers.end(), security_headers().begin(), security_headers().end());
  headers.push_back({"Cache-Control", "private, no-store"});
  headers.push_back({"Accept-Ranges", "bytes"});
  headers.push_back({"Content-Length", std::to_string(length)});
  // An empty file has no byte to name.
  if (length > 0) {
    headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(first + length - 1) + "/" + size_text});
  }
  exchange.write_head(partial ? 206 : 200, headers);
  send_file_pieces(exchange, open_file.fd, first, length);
}

void get_snapshot(Exchange& exchange, const Services& services) {
  const std::string_view id = last_segment(path_of(exchange.target()));
  const auto stored_name = stored_name_of(services.journal.db, kSnapshotStoredName, id);
  std::optional<std::string> image;
  if (stored_name) {
    const fs::path file = services.paths->snapshots / *stored_name;
    std::error_code error;
    if (fs::is_regular_file(file, error)) image = platform::read_file(file);
  }
  if (!image) {
    exchange.send_error(404);
    return;
  }
  send_bytes(exchange, 200, "image/jpeg", {{"Cache-Control", "private, max-age=86400"}}, *image);
}

void get_dataset(Exchange& exchange, const Services& services) {
  std::string csv;
  {
    journal::Connection db = journal::connect(services.journal.db);
    csv = analytics::dataset_csv(db, services.journal.now());
    db.close();
  }
  send_bytes(exchange, 200, "text/csv; charset=utf-8",
             {{"Cache-Control", "no-store"},
              {"Content-Disposition", "attachment; filename=kvr-personal-dataset.csv"}},
             csv);
}

boost::json::value post_videos(Exchange& exchange, const Services& services) {
  const std::string name = upload_name(exchange);
  // Read (and refused) before anything is written. A time with a zone offset becomes local wall
  // clock time, the only kind that linking can compare with the trades.
  const std::string started_at =
      journal::local_timestamp(exchange.header("X-Started-At").value_or(""));
  const std::uint64_t length = content_length(exchange);

  const std::string id = uuid4_hex();
  const std::string stored_name = id + upload_extension(name);
  fs::create_directories(services.paths->media);
  UploadedFile file(services.paths->media / stored_name);
  copy_body(exchange, file.path(), length);

  const std::optional<double> duration = recording::probe(file.path(), services.paths->root);
  const auto size = static_cast<std::int64_t>(fs::file_size(file.path()));
  journal::Connection db = journal::connect(services.journal.db);
  // One transaction: linking commits the new row together with the links, or neither is kept.
  db.begin();
  {
    journal::Statement insert = db.prepare(kInsertVideo);
    insert.bind(1, id);
    insert.bind(2, name);
    insert.bind(3, stored_name);
    insert.bind(4, started_at);
    insert.bind(5, duration);
    insert.bind(6, size);
    insert.bind(7, to_iso(to_local(services.journal.now())));
    insert.run();
  }
  recording::sync_videos(db, services.journal);
  db.close();
  file.keep();
  return boost::json::object{{"id", id}};
}

}  // namespace kavrel::api
