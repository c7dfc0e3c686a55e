// Fuzz target for the update manifest reader: any bytes are the body the update host answered.
// Besides crashes and undefined behaviour it checks what holds for any manifest accepted: its
// installer comes from the update host over HTTPS, its digest is 64 lower-case hexadecimal digits,
// and its version orders consistently against the running one and itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "cloud/updates.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kPrefix = "https://cloud.kavrel.app/";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrel::cloud;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<UpdateManifest> manifest = read_update_manifest(body, kPrefix);
  if (!manifest) return 0;
  check(manifest->url.starts_with(kPrefix));
  check(manifest->sha256.size() == 64);
  for (const char c : manifest->sha256) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  check(version_tuple(manifest->version).size() <= 3);
  check(!is_newer_version(manifest->version, manifest->version));
  check(!(is_newer_version(manifest->version, "3.2.8") &&
          is_newer_version("3.2.8", manifest->version)));
  return 0;
}
