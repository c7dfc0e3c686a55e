/*
 * Loads the token kept in a file, or generates and stores a new one when the file gives no text
 * that passes the format check. New tokens are random bytes encoded in the same alphabet that the
 * check accepts, so a stored token passes again at the next start. The file is the only state;
 * nothing is cached in memory.
 */
#include "api/access_token.h"

#include <openssl/crypto.h>

#include <system_error>

#include "common/errors.h"
#include "common/hex_id.h"
#include "common/text.h"
#include "platform/files.h"

namespace kavrel::api {
namespace fs = std::filesystem;
namespace {

// A multiple of 3, so the encoder has no remainder, and the 64 resulting characters fit the
// accepted 40 to 100.
constexpr std::size_t kTokenBytes = 48;

std::string base64_url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t index = 0;
  // Without the cast, a byte from 0x80 up could sign-extend where char is signed and overwrite its
  // neighbours in the OR.
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  for (; index + 3 <= bytes.size(); index += 3) {
    const unsigned triple = (byte(index) << 16) | (byte(index + 1) << 8) | byte(index + 2);
    // Bytes 4D 61 6E give indexes 19, 22, 5, 46, hence "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(triple >> shift) & 0x3F];
  }
  // One leftover byte gives two characters and two give three, with the missing low bits zero.
  const std::size_t rest = bytes.size() - index;
  if (rest == 1) {
    const unsigned value = byte(index) << 16;
    out += kAlphabet[(value >> 18) & 0x3F];
    out += kAlphabet[(value >> 12) & 0x3F];
  } else if (rest == 2) {
    const unsigned value = (byte(index) << 16) | (byte(index + 1) << 8);
    out += kAlphabet[(value >> 18) & 0x3F];
    out += kAlphabet[(value >> 12) & 0x3F];
    out += kAlphabet[(value >> 6) & 0x3F];
  }
  return out;
}

}  // namespace

bool is_accepted_token(std::string_view token) {
  if (token.size() < 40 || token.size() > 100) return false;
  for (char c : token) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string generate_token() { return base64_url(secure_random_bytes(kTokenBytes)); }

std::string local_access_token(const fs::path& config_dir, const fs::path& token_file) {
  std::error_code error;
  fs::create_directories(config_dir, error);
  if (error) {
    throw FileError("cannot create the folder " + config_dir.string() + ": " + error.message());
  }
  if (const auto stored = platform::read_file(token_file)) {
    const std::string_view token = text::trim(*stored);
    if (is_accepted_token(token)) {
      // A file left readable by others by an older install is narrowed to its owner.
      fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write, error);
      return std::string(token);
    }
  }
  std::string token = generate_token();
  platform::write_file_atomic(token_file, config_dir / ".local_access_token.tmp", token,
                              fs::perms::owner_read | fs::perms::owner_write);
  return token;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both, so lengths must match first; only a
  // length difference returns early.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kavrel::api
