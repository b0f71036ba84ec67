/*
 * Decodes the updater's configured minisign key and uses it to check a package against the text of
 * a signature file. read_update_key unwraps two layers of base64 into a SigningKey, which the
 * caller then hands to verify_update_signature. That function settles the file's form, the
 * algorithm letters and the key id first, then checks the package, and last the trusted comment.
 * The comment is returned only when both signatures hold, so a caller never gets text the key
 * didn't sign.
 */
#include "app/update/signature.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace pelmar {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Two algorithm letters, the 8-byte key id, then the 32-byte Ed25519 key: 42 bytes, written as 56
// base64 characters.
constexpr size_t kKeyLineBytes = 2 + 8 + 32;
constexpr size_t kSigLineBytes = 2 + 8 + 64;

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure. The static keeps the first result, a failure included, for the rest of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard base64 with padding, the whole text and exactly `size` bytes.
std::optional<std::vector<uint8_t>> base64_exact(std::string_view text, size_t size) {
  // The spare bytes let a slightly too long text decode and then fail the length test; a longer
  // one overflows the buffer and makes the decoder itself fail.
  std::vector<uint8_t> out(size + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Given an end pointer, the decoder stops at a foreign character without failing, so the
  // position must show that the whole text was read.
  if (end != text.data() + text.size() || len != size) return std::nullopt;
  out.resize(len);
  return out;
}

// The lines of a text file; a CR before the LF is dropped, and so are empty lines at the end.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into the text, which must outlive them. Empty lines between others are
  // kept and count towards the number the callers test.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number in hexadecimal, without leading zeros.
  uint64_t n = 0;
  // The last byte goes in first and ends up highest: an id of 01 02 and six zero bytes gives
  // 0x201, printed as 201.
  for (size_t i = id.size(); i-- > 0;) n = (n << 8) | id[i];
  return fmt::format("{:X}", n);
}

Result<SigningKey> read_update_key(std::string_view configured) {
  if (!sodium_ready()) return fail("the updater's public key can't be read: libsodium didn't start");
  constexpr const char* kBad = "the updater's public key can't be read";
  // The file form is at most a few hundred bytes.
  if (configured.empty() || configured.size() > 1024) return fail(fmt::format("{}: it is empty or too long", kBad));
  std::vector<uint8_t> file(configured.size());
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(file.data(), file.size(), configured.data(), configured.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != configured.data() + configured.size()) {
    return fail(fmt::format("{}: it is not base64", kBad));
  }
  const std::string_view text(reinterpret_cast<const char*>(file.data()), len);
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail(fmt::format("{}: it is not a minisign public key file", kBad));
  }
  auto raw = base64_exact(lines[1], kKeyLineBytes);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail(fmt::format("{}: its key line is not an Ed25519 key", kBad));
  }
  SigningKey key;
  std::memcpy(key.id.data(), raw->data() + 2, key.id.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

Result<std::string> verify_update_signature(const SigningKey& key, std::span<const uint8_t> package,
                               std::string_view signature_file) {
  if (!sodium_ready()) return fail("the update's signature can't be checked: libsodium didn't start");
  const auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("the update's signature can't be read: it is not a minisign signature");
  }
  auto sig = base64_exact(lines[1], kSigLineBytes);
  auto global = base64_exact(lines[3], crypto_sign_BYTES);
  if (!sig || !global) return fail("the update's signature can't be read: it is not a minisign signature");

  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail("the update's signature uses an algorithm this program doesn't know");
  std::array<uint8_t, 8> id{};
  std::memcpy(id.data(), sig->data() + 2, id.size());
  // The id only tells which key was meant. Comparing it first lets the message name both keys
  // instead of reporting a mismatched signature.
  if (id != key.id) {
    return fail(fmt::format("the update is signed with the key {}, not with this program's key {}", key_id_text(id),
                            key_id_text(key.id)));
  }
  const uint8_t* signature = sig->data() + 10;

  int rc = 0;
  if (prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature, package.data(), package.size(), key.key.data());
  }
  if (rc != 0) return fail("the update's signature doesn't match the package");

  // The trusted comment is signed together with the signature itself.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  std::vector<uint8_t> signedPart(signature, signature + crypto_sign_BYTES);
  // The signed message is the 64 raw signature bytes followed directly by the comment, without its
  // prefix or line end.
  signedPart.insert(signedPart.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signedPart.data(), signedPart.size(), key.key.data()) != 0) {
    return fail("the update's trusted comment doesn't match its signature");
  }
  return std::string(comment);
}

}  // namespace pelmar
