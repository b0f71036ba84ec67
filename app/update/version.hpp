// Semantic version numbers (MAJOR.MINOR.PATCH, an optional pre-release after "-" and build data
// after "+"), as the update manifest announces them, and their order of precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // the dot-separated pre-release identifiers; empty: a release
};

// The strict form: no leading "v", no leading zeros, no blanks. Build data is checked and dropped.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a has lower, equal or higher precedence than b. A pre-release
// ranks below its release; numeric identifiers rank below alphanumeric ones.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace pelmar
