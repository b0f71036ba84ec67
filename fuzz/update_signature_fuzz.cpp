// Downloaded text of any kind through the update's readers: the signature file against a
// package, the configured key, and the manifest's version number.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/update/signature.hpp"
#include "app/update/version.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The release build's key; no input may verify against it.
const pelmar::SigningKey& release_key() {
  static const pelmar::SigningKey key = *pelmar::read_update_key(PELMAR_UPDATE_PUBKEY);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first NUL byte splits the input into a signature file and a package.
  const size_t cut = text.find('\x00');
  const std::string_view signature = text.substr(0, cut);
  const std::string_view package = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  auto r = pelmar::verify_update_signature(
      release_key(), {reinterpret_cast<const uint8_t*>(package.data()), package.size()}, signature);
  check(!r.ok() && !r.error().empty());

  (void)pelmar::read_update_key(text);

  if (auto v = pelmar::parse_semver(text)) {
    check(pelmar::compare_semver(*v, *v) == 0);
    auto release = *v;
    release.pre.clear();
    check(pelmar::compare_semver(*v, release) <= 0);
  }
  return 0;
}
