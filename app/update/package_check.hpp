// The checks a downloaded package must pass before it is kept and again before it is
// installed: its signature, the release its signature names, and what kind of file it is.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/update/signature.hpp"
#include "core/base/result.hpp"

namespace pelmar {

inline constexpr const char* kUpdatePlatform = "linux-x86_64";

// The trusted comment a release's signature carries: "pelmar-app linux-x86_64 1.2.3".
std::string release_comment(const std::string& version);

// Whether the bytes are a program this machine runs: an x86-64 ELF executable, little-endian,
// 64-bit.
Status check_program_image(std::span<const uint8_t> bytes);

// Everything a package must pass before it is stored or installed: its signature verifies, the
// signed comment names this platform and exactly `version`, that version is newer than the
// running one, and the bytes are a program for this machine.
Status verify_update_package(const SigningKey& key, std::span<const uint8_t> package, const std::string& signature,
                             const std::string& version, const std::string& runningVersion);

}  // namespace pelmar
