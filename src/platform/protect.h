// Per-user protection of small secrets kept on disk (the cloud session). On Linux the bytes are
// sealed with AES-256-GCM under a random key held in a file only the user can read; a sealed text
// opens only with that key and fails when a single byte of it was changed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kavrel::platform {

// Seals `plain` for the current user. The key lives in `key_file`: when the file is missing or
// does not hold a key, a new random key is made and written there (mode 0600, atomically, through
// key_file + ".tmp"). The result is "KVRS" 0x01, a 12-byte random nonce, the ciphertext and the
// 16-byte tag. Throws FileError when the key cannot be read or written or the cipher fails. The
// error texts never contain the secret or the key. Callers serialise calls that may create the key.
std::string protect_for_user(std::string_view plain, const std::filesystem::path& key_file);

// Opens what protect_for_user sealed with the key in `key_file`. Throws FileError when the key
// file is missing or holds no key, and FormatError when the sealed text is malformed, was sealed
// with another key or was changed.
std::string unprotect_for_user(std::string_view sealed, const std::filesystem::path& key_file);

}  // namespace kavrel::platform
