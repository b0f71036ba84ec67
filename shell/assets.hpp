// The page files built into the program: a table of brotli streams keyed by path, the CSP hash
// sources of its scripts, and the serving rules (media types, style nonces, the completed
// Content-Security-Policy). No GTK here, so pelmar-cli can serve the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace pelmar::shell {

struct AssetFile {
  std::string_view key;  // "/index.html", "/img/x.png"
  const unsigned char* data;  // one brotli stream of the whole file
  size_t size;
};

// The hash sources of the scripts written inside one HTML page.
struct InlineDigests {
  std::string_view page;
  std::span<const std::string_view> digests;
};

struct AssetSet {
  std::span<const AssetFile> files;
  std::span<const std::string_view> script_digests;  // "/dev-bridge.js" first, then "/app.js"
  std::span<const InlineDigests> inline_digests;
};

// The tokens the page carries where the shell puts a fresh nonce on each delivery.
inline constexpr std::string_view kStyleNoncePlaceholder = "__PELMAR_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__PELMAR_SCRIPT_NONCE__";

const AssetFile* find_asset(const AssetSet& set, std::string_view key);

// The file's bytes.
Result<std::string> decompress(const AssetFile& file);

// By extension: text/html, text/javascript, image/png, image/svg+xml, ...
std::string_view media_type(std::string_view key);

// A fresh random number in decimal digits.
std::string draw_nonce();

// The configured policy with the sources added: script-src gains the script hash sources, the
// page's inline hash sources and one 'nonce-N' per script nonce; style-src one 'nonce-N' per
// style nonce. A directive the policy lacks is added with only those sources.
std::string complete_csp(std::string_view policy, const std::vector<std::string>& script_sources,
                         const std::vector<std::string>& style_nonces);

struct ServedAsset {
  std::string body;
  std::string_view media_type;
  std::optional<std::string> csp;  // for HTML pages
};

// The answer to a request for `path` ("/" means the entry page). Fails with "not found" for an
// unknown path. `nonce` draws the nonces (tests may fix it).
Result<ServedAsset> serve_asset(const AssetSet& set, std::string_view policy, std::string_view path,
                                const std::function<std::string()>& nonce = draw_nonce);

inline constexpr const char* kAssetNotFound = "not found";

}  // namespace pelmar::shell
