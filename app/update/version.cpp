/*
 * Parses version numbers strictly and orders them by precedence. parse_semver cuts the text from
 * the right, build data first, then the pre-release, and what is left must be three numbers.
 * compare_semver relies on the form this guarantees, above all on numeric identifiers without
 * leading zeros.
 */
#include "app/update/version.hpp"

#include <cstdint>

#include "core/base/text.hpp"

namespace pelmar {

namespace {

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric part: digits, no leading zero unless it is "0", fits 64 bits.
std::optional<uint64_t> number(std::string_view s) {
  if (!all_ascii_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return parse_unsigned(s, UINT64_MAX);
}

// Empty parts are kept, and an empty text gives one empty part. So "1.2.3-" and "1.2.3-a..b" both
// fail at is_identifier.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text;
  // Build data has to go first because it may hold a dash: in 1.2.3+a-b there is no pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(core.substr(plus + 1))) {
      if (!is_identifier(id)) return std::nullopt;
    }
    core = core.substr(0, plus);
  }
  std::string_view pre;
  bool hasPre = false;
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    hasPre = true;
    core = core.substr(0, dash);
  }
  const auto nums = split_dots(core);
  if (nums.size() != 3) return std::nullopt;
  SemVer v;
  auto major = number(nums[0]);
  auto minor = number(nums[1]);
  auto patch = number(nums[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (hasPre) {
    for (auto id : split_dots(pre)) {
      if (!is_identifier(id)) return std::nullopt;
      // Numeric identifiers stay text, so their length isn't limited to 64 bits.
      if (all_ascii_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks its pre-releases: 1.0.0-rc.1 is lower than 1.0.0.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_ascii_digits(x);
    const bool yn = all_ascii_digits(y);
    if (xn && yn) {
      // No leading zeros: the longer number is the larger one.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      // Digits of equal length sort as text just as they do as numbers.
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list wins: 1.0.0-alpha is lower than
  // 1.0.0-alpha.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace pelmar
