/*
 * Decides whether a downloaded package may replace the running program. The signature is checked
 * first, and the comment it yields is then split into product, platform and version, each compared
 * with what is expected. The version order and the program header come last, and the first failed
 * check decides the error text.
 */
#include "app/update/package_check.hpp"

#include <fmt/format.h>

#include <string_view>

#include "app/update/signature.hpp"
#include "app/update/version.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kProduct = "pelmar-app";

// Low byte first: 3E 00 reads as 62. The caller makes sure that at + 1 is inside the span.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

}  // namespace

std::string release_comment(const std::string& version) {
  return fmt::format("{} {} {}", kProduct, kUpdatePlatform, version);
}

Status check_program_image(std::span<const uint8_t> b) {
  // The ELF identification and the two header fields that say what runs it (64-byte header).
  constexpr size_t kHeader = 64;
  constexpr uint8_t kClass64 = 2, kLittleEndian = 1;
  constexpr uint16_t kExecutable = 2, kSharedObject = 3, kX86_64 = 62;
  // The size test stands first, so a short package is refused before a byte is read.
  // Position-independent programs carry the shared object type, which is why both types pass.
  const bool ok = b.size() >= kHeader && b[0] == 0x7f && b[1] == 'E' && b[2] == 'L' && b[3] == 'F' &&
                  b[4] == kClass64 && b[5] == kLittleEndian &&
                  (le16(b, 16) == kExecutable || le16(b, 16) == kSharedObject) && le16(b, 18) == kX86_64;
  if (!ok) return fail("the update package is not a Linux x86-64 program");
  return {};
}

Status verify_update_package(const SigningKey& key, std::span<const uint8_t> package, const std::string& signature,
                             const std::string& version, const std::string& runningVersion) {
  auto comment = verify_update_signature(key, package, signature);
  if (!comment) return fail(comment.error());
  // "pelmar-app <platform> <version>", nothing more.
  const std::string_view text = *comment;
  // In "pelmar-app P 1.2.0" the spaces are at 10 and 12, so the platform is "P" and the version
  // starts at 13. With no first space, `second` becomes npos too and the text is refused.
  const size_t first = text.find(' ');
  const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos || text.substr(0, first) != kProduct ||
      text.find(' ', second + 1) != std::string_view::npos) {
    return fail(fmt::format("the update's signature names no {} release", kProduct));
  }
  const std::string_view platform = text.substr(first + 1, second - first - 1);
  const std::string_view signedVersion = text.substr(second + 1);
  if (platform != kUpdatePlatform) {
    return fail(fmt::format("the update is signed for {}, not for {}", platform, kUpdatePlatform));
  }
  // Ties the version the caller was told to the signed one, so a genuine package can't be passed
  // off under another number.
  if (signedVersion != version) {
    return fail(fmt::format("the update is signed as version {}, not as {}", signedVersion, version));
  }
  const auto next = parse_semver(version);
  const auto running = parse_semver(runningVersion);
  // An equal version is refused as well as an older one, and so is either version if it doesn't
  // parse.
  if (!next || !running || compare_semver(*next, *running) <= 0) {
    return fail(fmt::format("the update's version {} is not newer than this program's {}", version, runningVersion));
  }
  return check_program_image(package);
}

}  // namespace pelmar
