/*
 * Builds identifiers from 16 bytes, taken either from a SHA-1 digest or from the secure random
 * source. Both ways end in uuid_hex, which sets the version and variant bits before the bytes
 * become text. The same name therefore gives the same uuid5_hex, while each uuid4_hex call draws
 * new bytes.
 */
#include "common/hex_id.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/errors.h"

namespace kavrel {
namespace {

// The URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
constexpr std::array<unsigned char, 16> kUrlNamespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad,
                                                          0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                                          0x4f, 0xd4, 0x30, 0xc8};

std::string to_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t index = 0; index < count; ++index) {
    out += kDigits[bytes[index] >> 4];
    out += kDigits[bytes[index] & 0xF];
  }
  return out;
}

std::string uuid_hex(std::array<unsigned char, 16> bytes, unsigned version) {
  // The version replaces the high half of byte 6: 0xAB with version 5 becomes 0x5B, so the 13th
  // hex digit shows the version.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | (version << 4));
  // The top two bits become binary 10, so the 17th hex digit is 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace

std::string uuid5_hex(std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, kUrlNamespace.data(), kUrlNamespace.size()) == 1 &&
                  EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest.data(), &digest_size) == 1;
  // Freed before the throw, so a failure leaks nothing; a null context is accepted.
  EVP_MD_CTX_free(context);
  if (!ok) throw Failure("SHA-1 digest failed");
  std::array<unsigned char, 16> bytes{};
  // SHA-1 yields 20 bytes, of which the first 16 are kept.
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  return uuid_hex(bytes, 5);
}

std::string uuid4_hex() {
  const std::string random = secure_random_bytes(16);
  std::array<unsigned char, 16> bytes{};
  std::copy_n(random.begin(), bytes.size(), bytes.begin());
  return uuid_hex(bytes, 4);
}

std::string secure_random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw Failure("secure random source failed");
  }
  return bytes;
}

}  // namespace kavrel
