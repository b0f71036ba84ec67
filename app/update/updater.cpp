/*
 * Turns a manifest address and a key into a verified package in memory. Updater::make validates
 * the settings once, check fetches the manifest and returns a release when it is newer, and
 * download fetches that release's package and passes it through verify before handing it out. Both
 * fetches share the same request set-up and failure texts, and differ in their time limit and size
 * cap. The object keeps only its settings and key, so check and download leave nothing behind in
 * it.
 */
#include "app/update/updater.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/json_out.hpp"
#include "app/update/install.hpp"
#include "app/update/version.hpp"
#include "core/base/text.hpp"
#include "core/base/types.hpp"
#include "core/service/http_client.hpp"

namespace pelmar {

namespace {

// Owns the parser handle, so that each early return in url_scheme frees it. A copy would free the
// same handle twice.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() {
    if (h) curl_url_cleanup(h);
  }
};

// The scheme of an address in lower case, or the parser's description of what is wrong.
Result<std::string> url_scheme(const std::string& url) {
  UrlHandle u;
  if (!u.h) return fail("out of memory");
  // With no flags set, curl doesn't guess a missing scheme: "example.org/x" is an error here, not
  // an http address.
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (CURLUcode rc = curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  // The string from curl_url_get belongs to the caller, so it is copied before it is freed.
  std::string out(scheme);
  curl_free(scheme);
  return out;
}

// Release storage commonly answers with a redirect; only to https, like the address itself.
constexpr int kMaxRedirects = 5;

HttpRequest fetch(const std::string& url, const UpdateSettings& s, std::chrono::milliseconds timeout, size_t cap) {
  HttpRequest r;
  r.url = url;
  r.timeout = timeout;
  r.userAgent = kUserAgent;
  r.httpsOnly = true;
  r.maxBodyBytes = cap;
  r.maxRedirects = kMaxRedirects;
  r.caFile = s.caFile;
  return r;
}

// The transport failure or the status of a fetch that brought no usable reply; what is "the
// manifest" or "the package".
std::optional<std::string> fetch_failure(const HttpOutcome& out, const char* what, size_t cap) {
  // The cap passed here must be the one given to fetch, because the message quotes it as the limit
  // that was exceeded.
  if (out.kind == HttpOutcome::Kind::Transport) {
    if (out.tooLarge) return fmt::format("{} is larger than {} bytes", what, cap);
    return fmt::format("couldn't fetch {}: {}", what, out.error);
  }
  if (out.status < 200 || out.status > 299) {
    return fmt::format("the update server answered {} for {}", out.status, what);
  }
  return std::nullopt;
}

// Null when the key is absent. The pointer leads into the object, so it is valid only while the
// parsed manifest lives.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

UpdateSettings release_update_settings() {
  UpdateSettings s;
  s.manifestUrl = PELMAR_UPDATE_MANIFEST_URL;
  s.pubkey = PELMAR_UPDATE_PUBKEY;
  s.currentVersion = kAppVersion;
  // A path that can't be resolved isn't reported here; program just stays empty.
  if (auto program = resolve_program_path()) s.program = *program;
  return s;
}

Status require_https(const std::string& url) {
  auto scheme = url_scheme(url);
  // An address that can't be parsed is refused with the same text as one with another scheme.
  if (!scheme || *scheme != "https") {
    return fail(fmt::format("update address {} refused: updates come over https only", url));
  }
  return {};
}

Result<Updater> Updater::make(const UpdateSettings& settings) {
  // Parsed separately before require_https, which would hide the parser's description behind its
  // own message.
  if (auto scheme = url_scheme(settings.manifestUrl); !scheme) return fail("bad update URL: " + scheme.error());
  if (auto r = require_https(settings.manifestUrl); !r) return fail(r.error());
  // check dereferences the parsed running version without testing it, and relies on this refusal.
  if (!parse_semver(settings.currentVersion)) {
    return fail(fmt::format("the running version {} is not a version number", settings.currentVersion));
  }
  auto key = read_update_key(settings.pubkey);
  if (!key) return fail(key.error());
  Updater u;
  u.settings_ = settings;
  u.key_ = *key;
  return u;
}

Result<std::optional<UpdateRelease>> Updater::check() const {
  const auto out =
      http_send(fetch(settings_.manifestUrl, settings_, settings_.manifestTimeout, settings_.maxManifestBytes));
  if (auto why = fetch_failure(out, "the update manifest", settings_.maxManifestBytes)) return fail(*why);

  constexpr const char* kUnreadable = "the update manifest can't be read";
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line turns into a failure.
  const auto manifest = nlohmann::json::parse(decode_utf8_lossy(out.body), nullptr, false);
  if (manifest.is_discarded()) return fail(fmt::format("{}: it is not JSON", kUnreadable));
  if (!manifest.is_object()) return fail(fmt::format("{}: it is not a JSON object", kUnreadable));
  const auto* version = member(manifest, "version");
  if (!version || !version->is_string()) return fail(fmt::format("{}: it has no version", kUnreadable));
  const std::string announced = version->get<std::string>();
  const auto next = parse_semver(announced);
  if (!next) {
    return fail(fmt::format("{}: its version {} is not a version number", kUnreadable, json_string(announced)));
  }
  const auto platforms = member(manifest, "platforms");
  if (!platforms || !platforms->is_object()) return fail(fmt::format("{}: it has no platforms", kUnreadable));

  // Tested before the platform entry is looked up, so a manifest with nothing newer is no error
  // even if it lacks this platform. Build data doesn't count: 1.2.3+5 announced to a running 1.2.3
  // gives no release.
  if (compare_semver(*next, *parse_semver(settings_.currentVersion)) <= 0) return std::optional<UpdateRelease>();

  const auto* entry = member(*platforms, kUpdatePlatform);
  if (!entry) return fail(fmt::format("the update manifest has no package for {}", kUpdatePlatform));
  // An entry that isn't an object leaves both pointers null, so one test covers it along with
  // missing members and wrong types.
  const auto* url = entry->is_object() ? member(*entry, "url") : nullptr;
  const auto* signature = entry->is_object() ? member(*entry, "signature") : nullptr;
  if (!url || !url->is_string() || !signature || !signature->is_string()) {
    return fail(fmt::format("{}: the {} entry needs a url and a signature", kUnreadable, kUpdatePlatform));
  }
  // The announced text goes on unchanged, not rebuilt from the parsed numbers: parsing drops build
  // data, and the signed comment must name the version exactly as written.
  UpdateRelease release{announced, url->get<std::string>(), signature->get<std::string>()};
  if (auto r = require_https(release.url); !r) return fail(r.error());
  return std::optional<UpdateRelease>(std::move(release));
}

Result<std::vector<uint8_t>> Updater::download(const UpdateRelease& release) const {
  // The release comes from the caller, so its address is checked again here, before a request is
  // sent.
  if (auto r = require_https(release.url); !r) return fail(r.error());
  // The package is held once: read into one buffer (sized from Content-Length when the server
  // gives it), verified where it lies and moved out.
  HttpRequest request = fetch(release.url, settings_, settings_.packageTimeout, settings_.maxPackageBytes);
  request.bodyAsBytes = true;
  auto out = http_send(request);
  if (auto why = fetch_failure(out, "the update package", settings_.maxPackageBytes)) return fail(*why);
  // Verification must come before the move below, which empties the buffer that the span refers
  // to.
  if (auto r = verify(out.bytes, release); !r) return fail(r.error());
  return std::move(out.bytes);
}

Status Updater::verify(std::span<const uint8_t> package, const UpdateRelease& release) const {
  return verify_update_package(key_, package, release.signature, release.version, settings_.currentVersion);
}

}  // namespace pelmar
