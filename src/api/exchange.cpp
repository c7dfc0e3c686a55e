/*
 * Provides the default file transfer, which gathers a piece in memory with positioned reads and
 * passes it to write_body.
 */
#include "api/exchange.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/errors.h"

namespace kavrel::api {

std::size_t Exchange::write_file(int fd, std::uint64_t offset, std::size_t count) {
  std::string piece(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    // A read may return less than asked, so the loop continues from offset + got until the piece
    // is full or the file ends.
    const ssize_t read = ::pread(fd, piece.data() + got, count - got, static_cast<off_t>(offset + got));
    if (read == 0) break;
    if (read < 0) {
      if (errno == EINTR) continue;
      throw FileError(std::string("reading the file to send: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(read);
  }
  if (got > 0) write_body(std::string_view(piece.data(), got));
  return got;
}

}  // namespace kavrel::api
