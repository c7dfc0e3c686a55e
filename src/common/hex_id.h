// Hex identifiers: 32 lowercase hex digits of a UUID without dashes.
#pragma once

#include <string>
#include <string_view>

namespace kavrel {

// Name-based identifier: UUID version 5 (SHA-1) in the URL namespace over the name's UTF-8 bytes.
std::string uuid5_hex(std::string_view name);

// Random identifier: UUID version 4 from the cryptographically secure random source.
std::string uuid4_hex();

// `count` bytes from the cryptographically secure random source. Throws Failure if it fails.
std::string secure_random_bytes(std::size_t count);

}  // namespace kavrel
