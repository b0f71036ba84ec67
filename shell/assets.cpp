/*
 * Turns a request path into a page file ready to deliver. serve_asset finds the entry,
 * decompresses it and picks a media type; for HTML it also swaps the nonce tokens for fresh values
 * and passes those same values to complete_csp, so the policy matches the body sent with it. Other
 * types get no policy. The asset table is only read, so each request works on its own decompressed
 * copy.
 */
#include "shell/assets.hpp"

#include <sodium.h>
#include <brotli/decode.h>

#include "core/base/text.hpp"

namespace pelmar::shell {

namespace {

// Returns a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Replaces every occurrence of the token with a fresh nonce; returns the nonces drawn.
std::vector<std::string> fill_nonces(std::string& text, std::string_view token, const std::function<std::string()>& nonce) {
  std::vector<std::string> drawn;
  size_t pos = 0;
  while ((pos = text.find(token, pos)) != std::string::npos) {
    std::string n = nonce();
    text.replace(pos, token.size(), n);
    // Steps past the inserted nonce so that it is not searched again. Each occurrence gets its own
    // draw, so two tokens yield two entries in the result.
    pos += n.size();
    drawn.push_back(std::move(n));
  }
  return drawn;
}

}  // namespace

const AssetFile* find_asset(const AssetSet& set, std::string_view key) {
  for (const AssetFile& f : set.files) {
    // An entry with null data is passed over as if it were absent; among equal keys the first with
    // data wins.
    if (f.data && f.key == key) return &f;
  }
  return nullptr;
}

Result<std::string> decompress(const AssetFile& file) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return fail("out of memory");
  std::string out;
  size_t availIn = file.size;
  const uint8_t* next = file.data;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round drains at most one buffer of output. The whole input is supplied at the start, so a
  // request for more input means a truncated stream; it ends the loop and is reported as damage
  // below.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    size_t availOut = sizeof buf;
    uint8_t* outPtr = buf;
    r = BrotliDecoderDecompressStream(st, &availIn, &next, &availOut, &outPtr, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - availOut);
  }
  BrotliDecoderDestroyInstance(st);
  // Bytes left over after a complete stream also count as damage.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || availIn != 0) return fail("the page file " + std::string(file.key) + " is damaged");
  return out;
}

// The comparison is case-sensitive, so "/a.PNG" falls through to the generic type. The returned
// views point at string literals and stay valid after the call.
std::string_view media_type(std::string_view key) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},       {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},           {".png", "image/png"},
      {".svg", "image/svg+xml"},    {".json", "application/json"},  {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},        {".webp", "image/webp"},
      {".woff2", "font/woff2"},     {".txt", "text/plain"},
  };
  for (const Kind& k : kKinds) {
    if (key.ends_with(k.ext)) return k.type;
  }
  return "application/octet-stream";
}

std::string draw_nonce() {
  uint64_t n = 0;
  randombytes_buf(&n, sizeof n);
  // Decimal digits need no escaping in an HTML attribute or in the policy; 64 bits give at most 20
  // of them.
  return std::to_string(n);
}

std::string complete_csp(std::string_view policy, const std::vector<std::string>& script_sources,
                         const std::vector<std::string>& style_nonces) {
  std::vector<std::string> styleSources;
  for (const auto& n : style_nonces) styleSources.push_back("'nonce-" + n + "'");
  bool sawScript = false, sawStyle = false;
  std::string out;
  // Takes the directive by value because it appends the sources to it. The separator goes in only
  // before a second or later directive, so the result has no leading or trailing "; ".
  auto add = [&](std::string directive, const std::vector<std::string>& sources) {
    for (const auto& s : sources) directive += " " + s;
    if (!out.empty()) out += "; ";
    out += directive;
  };
  for (const std::string& piece : split_fields(policy, ';')) {
    const std::string_view d = trim(piece);
    // Skips the empty pieces left by a trailing or doubled semicolon.
    if (d.empty()) continue;
    const std::string_view name = d.substr(0, d.find_first_of(" \t"));
    if (name == "script-src") {
      sawScript = true;
      add(std::string(d), script_sources);
    } else if (name == "style-src") {
      sawStyle = true;
      add(std::string(d), styleSources);
    } else {
      add(std::string(d), {});
    }
  }
  // With policy "img-src *", no script sources and style nonce 7, the result is "img-src *;
  // style-src 'nonce-7'"; no script-src appears, as its source list is empty.
  if (!sawScript && !script_sources.empty()) add("script-src", script_sources);
  if (!sawStyle && !styleSources.empty()) add("style-src", styleSources);
  return out;
}

Result<ServedAsset> serve_asset(const AssetSet& set, std::string_view policy, std::string_view path,
                                const std::function<std::string()>& nonce) {
  std::string_view key = path == "/" || path.empty() ? std::string_view("/index.html") : path;
  const AssetFile* file = find_asset(set, key);
  if (!file) return fail(kAssetNotFound);
  auto bytes = decompress(*file);
  if (!bytes) return fail(bytes.error());
  ServedAsset out;
  out.media_type = media_type(key);
  if (out.media_type == "text/html") {
    // The tokens must be replaced before the policy is built, since it lists the nonces drawn
    // here. Style tokens are filled first, which fixes the order of calls to a nonce function that
    // counts.
    std::vector<std::string> styleNonces = fill_nonces(*bytes, kStyleNoncePlaceholder, nonce);
    std::vector<std::string> scriptNonces = fill_nonces(*bytes, kScriptNoncePlaceholder, nonce);
    std::vector<std::string> scriptSources(set.script_digests.begin(), set.script_digests.end());
    for (const InlineDigests& page : set.inline_digests) {
      // Inline hashes are added only for the page being served, while script_digests go into the
      // policy of every HTML page.
      if (page.page == key) scriptSources.insert(scriptSources.end(), page.digests.begin(), page.digests.end());
    }
    for (const auto& n : scriptNonces) scriptSources.push_back("'nonce-" + n + "'");
    out.csp = complete_csp(policy, scriptSources, styleNonces);
  }
  out.body = std::move(*bytes);
  return out;
}

}  // namespace pelmar::shell
