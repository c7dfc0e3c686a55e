// A client for large answers: it reads the head and counts the body as it arrives without keeping
// it, so that what is measured is the server and the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "harness.h"

namespace kavrel::bench {

using kavrel::e2e::Fields;

struct Streamed {
  std::string status_line;
  int status = 0;
  std::optional<std::string> content_range;
  std::optional<std::uint64_t> content_length;
  std::uint64_t body_bytes = 0;
  double seconds = 0;  // from connect to the server's close
};

// GET `target` on a new connection; the answer's head is parsed, its body counted and dropped as it
// arrives: discarded by the kernel (MSG_TRUNC), as dd discards into /dev/null, or, with
// `copy_body`, first copied into the client's buffer as a player would. Throws when the server
// stalls for kIdleTimeout or the head is not HTTP.
Streamed stream_get(int port, const std::string& target, const Fields& headers, bool copy_body = false);

}  // namespace kavrel::bench
