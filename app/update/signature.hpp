// minisign signatures over update packages, checked with libsodium: the key id must match, the
// Ed25519 signature must hold over the package ("Ed") or over its BLAKE2b-512 digest ("ED"),
// and the global signature must hold over the signature and the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace pelmar {

struct SigningKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

// The updater's configured key: the standard base64 of a whole minisign public key file (a
// comment line, then the key line).
Result<SigningKey> read_update_key(std::string_view configured);

// The key id as minisign shows it (upper-case hexadecimal, no leading zeros).
std::string key_id_text(const std::array<uint8_t, 8>& id);

// Checks the text of a minisign signature file against the package bytes and returns its
// trusted comment, which the global signature covers.
Result<std::string> verify_update_signature(const SigningKey& key, std::span<const uint8_t> package,
                               std::string_view signature_file);

}  // namespace pelmar
