// One request and its answer on one connection: what a route handler reads and writes. The server
// gives each connection its own Exchange; tests give handlers a recording one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::api {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

class Exchange {
 public:
  virtual ~Exchange() = default;

  // The request's method and target exactly as received (the target keeps its query string).
  virtual std::string_view method() const = 0;
  virtual std::string_view target() const = 0;

  // The first header of that name (compared without regard to case), or nothing when absent.
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;

  // Reads the next piece of the request body, at most `capacity` bytes; 0 once the body (as many
  // bytes as Content-Length says, the data of a chunked body, none without either) has been read.
  // The first call answers a client's Expect: 100-continue. Throws HttpError when the connection
  // fails or ends early, or a chunked body is malformed.
  virtual std::size_t read_body(char* buffer, std::size_t capacity) = 0;

  // Writes the status line, the server's own Server and Date headers, then `headers` in their
  // order. Called at most once per exchange; the body, if any, follows through write_body.
  virtual void write_head(int status, const Headers& headers) = 0;
  virtual void write_body(std::string_view bytes) = 0;

  // Writes up to `count` bytes of the open file `fd`, from `offset` on, as the next piece of the
  // body and returns how many it wrote: fewer only when the file ends first. Throws FileError when
  // the file cannot be read and HttpError when the connection fails. This one reads the piece into
  // memory and writes it like write_body; the server hands the file to the socket directly.
  virtual std::size_t write_file(int fd, std::uint64_t offset, std::size_t count);

  // The server's standard answer for an error status (404, 400, 501): a short HTML page without
  // the security headers.
  virtual void send_error(int status) = 0;

  // True once anything of the answer has been written.
  virtual bool answered() const = 0;
};

}  // namespace kavrel::api
