/*
 * Sends one GET over a new loopback connection and times the answer until the server closes it. A
 * single receive loop first collects bytes until the blank line that ends the head, has the
 * harness parse that head, and from then on only adds up sizes. The clock starts before the
 * connect and stops after the loop, so the time covers the whole exchange.
 */
#include "stream_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kavrel::bench {
namespace {

using namespace kavrel::e2e;

constexpr std::size_t kMiB = 1024 * 1024;
// Bounds one wait in poll, not the whole transfer: the wait starts afresh after each received
// piece, so a slow but steady answer may take longer than this.
constexpr Milliseconds kIdleTimeout = std::chrono::seconds(60);

}  // namespace

Streamed stream_get(int port, const std::string& target, const Fields& headers, bool copy_body) {
  Streamed result;
  const auto start = std::chrono::steady_clock::now();
  const Socket socket = connect_loopback(port);
  socket.send_all(format_request("GET", target, headers));
  std::vector<char> buffer(kMiB);
  std::string head;
  bool in_body = false;
  while (true) {
    pollfd waiting{socket.fd(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(kIdleTimeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::system_error(errno, std::generic_category(), "poll");
    if (ready == 0)
      throw std::runtime_error("no bytes for 60 s after " + std::to_string(result.body_bytes));
    // On a Linux TCP socket MSG_TRUNC discards the received bytes and returns their count without
    // filling the buffer. The head must be copied to be parsed, so the flag waits for in_body.
    const int flags = in_body && !copy_body ? MSG_TRUNC : 0;
    const ssize_t got = ::recv(socket.fd(), buffer.data(), buffer.size(), flags);
    if (got < 0 && errno == EINTR) continue;
    // A reset ends the loop as an orderly close does, keeping the count so far; a caller can
    // compare body_bytes with content_length to notice a short body.
    if (got < 0 && errno != ECONNRESET)
      throw std::system_error(errno, std::generic_category(), "recv");
    if (got <= 0) break;
    if (in_body) {
      result.body_bytes += static_cast<std::uint64_t>(got);
      continue;
    }
    head.append(buffer.data(), static_cast<std::size_t>(got));
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head.size() > 64 * 1024)
        throw std::runtime_error("no end of the answer's head in 64 KiB");
      continue;
    }
    const HttpResponse parsed = parse_response(std::string_view(head).substr(0, end + 4));
    result.status_line = parsed.status_line;
    result.status = parsed.status;
    result.content_range = parsed.header("Content-Range");
    if (const auto length = parsed.header("Content-Length"))
      result.content_length = std::strtoull(length->c_str(), nullptr, 10);
    // The piece that completes the head may already hold body bytes. With 300 bytes collected and
    // the blank line found at 196, the head takes 200 and the count starts at 100.
    result.body_bytes = head.size() - (end + 4);
    in_body = true;
    head.clear();
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!in_body)
    throw std::runtime_error("the connection closed before a whole answer head: \"" +
                             head.substr(0, 200) + "\"");
  return result;
}

}  // namespace kavrel::bench
