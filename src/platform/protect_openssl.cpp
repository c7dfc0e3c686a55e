/*
 * Seals and opens short texts with AES-256-GCM through OpenSSL's EVP interface. Sealing loads or
 * makes the key, draws a nonce and lets the cipher write straight into the result behind header
 * and nonce; opening checks the layout, reads the key and cuts the text back into the same parts.
 * Both directions feed the header to the cipher as additional data, so they must agree on it as
 * well as on the sizes below.
 */
#include "platform/protect.h"

#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/errors.h"
#include "platform/files.h"

namespace kavrel::platform {
namespace fs = std::filesystem;
namespace {

// "KVRS" and the format version; the header is also authenticated as additional data, so a
// sealed text cannot be passed off as another version.
constexpr std::string_view kHeader = "KVRS\x01";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Key material wiped from memory when it goes out of scope.
class Key {
 public:
  explicit Key(std::string bytes) : bytes_(std::move(bytes)) {}
  // Deleting the copies also leaves the class without moves, so the destructor wipes the one
  // buffer a Key owns.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }

 private:
  std::string bytes_;
};

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

Context new_context() {
  Context context(EVP_CIPHER_CTX_new());
  if (!context) throw FileError("cannot create a cipher context");
  return context;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// A file of any other length than kKeyBytes counts as holding no key: its bytes are wiped and the
// caller gets the same nullopt as for no file. load_or_create_key then makes a new key, while
// unprotect_for_user throws.
std::optional<std::string> read_key(const fs::path& key_file) {
  std::optional<std::string> bytes = read_file(key_file);
  if (bytes && bytes->size() == kKeyBytes) return bytes;
  if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
  return std::nullopt;
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(bytes_of(bytes), static_cast<int>(count)) != 1) {
    throw FileError("the secure random source failed");
  }
  return bytes;
}

// The key of `key_file`, made and written first when the file holds none.
std::string load_or_create_key(const fs::path& key_file) {
  if (std::optional<std::string> key = read_key(key_file)) return std::move(*key);
  std::string key = random_bytes(kKeyBytes);
  fs::path temp = key_file;
  temp += ".tmp";
  // The key is stored before it is returned, so a write that throws leaves nothing sealed under a
  // key that exists only in memory.
  write_file_atomic(key_file, temp, key, fs::perms::owner_read | fs::perms::owner_write);
  return key;
}

}  // namespace

std::string protect_for_user(std::string_view plain, const fs::path& key_file) {
  const Key key(load_or_create_key(key_file));
  // The key is reused from call to call, and GCM loses its protection when a nonce repeats under
  // one key, so each sealing draws its own.
  const std::string nonce = random_bytes(kNonceBytes);

  std::string sealed;
  sealed.reserve(kHeader.size() + kNonceBytes + plain.size() + kTagBytes);
  sealed += kHeader;
  sealed += nonce;
  const std::size_t cipher_at = sealed.size();
  // GCM adds no padding, so the ciphertext is as long as the plaintext. For 100 bytes, cipher_at
  // is 5 + 12 = 17, the tag starts at 117 and the whole is 133 bytes.
  sealed.resize(cipher_at + plain.size() + kTagBytes);

  const Context context = new_context();
  int length = 0;
  int final_length = 0;
  // The order matters: the cipher is chosen first without key or nonce, because the nonce length
  // must be set before the nonce is given. The update with a null output only authenticates the
  // header, and the tag exists only after the final step.
  const bool ok =
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(kHeader),
                        static_cast<int>(kHeader.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), bytes_of(sealed) + cipher_at, &length, bytes_of(plain),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), bytes_of(sealed) + cipher_at + length, &final_length) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          bytes_of(sealed) + cipher_at + plain.size()) == 1;
  if (!ok || static_cast<std::size_t>(length + final_length) != plain.size()) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    throw FileError("AES-256-GCM sealing failed");
  }
  return sealed;
}

std::string unprotect_for_user(std::string_view sealed, const fs::path& key_file) {
  // The shortest valid text is 5 + 12 + 16 = 33 bytes, an empty secret. Checking this first keeps
  // the length subtraction below from wrapping around.
  if (sealed.size() < kHeader.size() + kNonceBytes + kTagBytes ||
      sealed.substr(0, kHeader.size()) != kHeader) {
    throw FormatError("the protected data has an unknown format");
  }
  std::optional<std::string> key_bytes = read_key(key_file);
  if (!key_bytes)
    throw FileError("the protection key " + key_file.string() + " is missing or invalid");
  const Key key(std::move(*key_bytes));

  const std::string_view nonce = sealed.substr(kHeader.size(), kNonceBytes);
  const std::string_view cipher = sealed.substr(
      kHeader.size() + kNonceBytes, sealed.size() - kHeader.size() - kNonceBytes - kTagBytes);
  // EVP wants a writable tag buffer.
  std::string tag(sealed.substr(sealed.size() - kTagBytes));

  std::string plain(cipher.size(), '\0');
  const Context context = new_context();
  int length = 0;
  int final_length = 0;
  // Mirrors the sealing order, except that the expected tag must be set before the final step,
  // which compares it.
  const bool ok =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(kHeader),
                        static_cast<int>(kHeader.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), bytes_of(plain), &length, bytes_of(cipher),
                        static_cast<int>(cipher.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      // The tag is checked here: a changed byte anywhere, or another key, fails.
      EVP_DecryptFinal_ex(context.get(), bytes_of(plain) + length, &final_length) == 1;
  // The update has already written decrypted bytes that the tag did not confirm, so they are wiped
  // and never returned.
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw FormatError("the protected data does not open with this user's key");
  }
  return plain;
}

}  // namespace kavrel::platform
