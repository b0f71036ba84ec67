// The packed page files: what the packer puts into the program and how the shell serves it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "app/shell_config.hpp"
#include "shell/assets.hpp"

// Both sets are declared at global scope. Inside the namespaces below, the same lines would
// declare different functions.
const pelmar::shell::AssetSet& fixture_page_assets();
const pelmar::shell::AssetSet& pelmar_page_assets();

namespace pelmar::shell {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(PELMAR_TEST_SOURCE_DIR) / "tests/shell/fixtures/page";
const fs::path kUi = fs::path(PELMAR_TEST_SOURCE_DIR) / "ui";

// Binary mode keeps the bytes as they are on disk for the exact comparisons and digests. A file
// that cannot be opened reads as an empty string, with no error raised here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the digest the way a policy writes it, single quotes included. It covers the exact bytes
// of the text, so one changed space gives another source. The buffer length from the libsodium
// macro already counts the terminating zero.
std::string sha256_source(const std::string& text) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(sizeof d, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// Turns the files below a folder into asset keys: root/js/club.js becomes /js/club.js. Directories
// are left out, and the sort is needed because directory iteration has no set order.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) keys.push_back("/" + fs::relative(e.path(), root).generic_string());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The digest sources of a folder's scripts in the packer's order: the development bridge, the
// controller, then the rest (the controller's modules) by path.
std::vector<std::string> script_digests(const fs::path& root) {
  std::vector<std::string> scripts;
  for (const std::string& key : files_under(root)) {
    if (key.ends_with(".js") && key != "/dev-bridge.js" && key != "/app.js") scripts.push_back(key);
  }
  // These two go in front whether or not they were found, so both folders need them. The others
  // keep the sorted order they came in.
  scripts.insert(scripts.begin(), {"/dev-bridge.js", "/app.js"});
  std::vector<std::string> out;
  // The leading slash is cut off before joining, because joining an absolute path would replace
  // the root.
  for (const std::string& key : scripts) out.push_back(sha256_source(read_file(root / key.substr(1))));
  return out;
}

// Returns the directive with its name, up to the next semicolon or the end of the policy, and an
// empty string when it is absent. The space added to the name keeps script-src from matching
// script-src-elem.
std::string directive(const std::string& csp, const std::string& name) {
  size_t p = csp.find(name + " ");
  if (p == std::string::npos) return {};
  return csp.substr(p, csp.find(';', p) == std::string::npos ? std::string::npos : csp.find(';', p) - p);
}

// Every file of both folders comes back byte for byte with the media type of its extension.
TEST(PageAssets, EveryFileIsServedByteIdenticalWithItsMediaType) {
  // A file whose extension is not listed here makes the lookup below throw and the test fail, so a
  // new kind of page file needs an entry.
  const std::map<std::string, std::string> kinds = {{".html", "text/html"},   {".js", "text/javascript"},
                                                    {".png", "image/png"},     {".svg", "image/svg+xml"},
                                                    {".txt", "text/plain"}};
  struct Case {
    const AssetSet& set;
    fs::path root;
  };
  for (const Case& c : {Case{fixture_page_assets(), kFixture}, Case{pelmar_page_assets(), kUi}}) {
    const auto keys = files_under(c.root);
    // With equal counts and every file on disk found below, the set can hold no leftover entry for
    // a deleted file.
    ASSERT_EQ(c.set.files.size(), keys.size()) << c.root;
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      const std::string bytes = read_file(c.root / key.substr(1));
      auto served = serve_asset(c.set, kPageCsp, key);
      ASSERT_TRUE(served) << served.error();
      EXPECT_EQ(served->media_type, kinds.at(fs::path(key).extension().string()));
      if (served->media_type == "text/html") continue;  // nonces filled in: checked below
      EXPECT_EQ(served->body, bytes);
      EXPECT_FALSE(served->csp);
      // Already-compressed images too are stored as brotli streams.
      auto raw = decompress(*find_asset(c.set, key));
      ASSERT_TRUE(raw);
      EXPECT_EQ(*raw, bytes);
    }
  }
}

// The names are written out because the test above compares the set with the folder: a file
// deleted from the folder would vanish from both sides and pass there.
TEST(PageAssets, TheProgramCarriesThePageFiles) {
  std::set<std::string> keys;
  for (const AssetFile& f : pelmar_page_assets().files) keys.insert(std::string(f.key));
  for (const char* k : {"/index.html", "/app.js", "/dev-bridge.js", "/js/shared.js", "/js/format.js", "/js/views.js",
                        "/js/log-sheets.js", "/js/club.js", "/js/port-modem.js", "/js/run-clock.js",
                        "/js/pin-updates.js", "/img/pelmar-app-64.png", "/img/pelmar-app-256.png",
                        "/img/pelmar-glyph-black.png", "/img/pelmar-glyph-white.png", "/img/tarvik-logo.svg",
                        "/img/tarvik-logo-white.svg"}) {
    EXPECT_TRUE(keys.count(k)) << k;
  }
  // The entry page gets its nonce in its style element.
  EXPECT_NE(read_file(kUi / "index.html").find(kStyleNoncePlaceholder), std::string::npos);
}

// The policy is the configured text with the digests (recomputed here from the files) in
// script-src and one fresh nonce per style element in style-src.
TEST(PageAssets, EntryPagePolicyCarriesDigestsAndFreshNonces) {
  for (const auto& [set, root] : {std::pair<const AssetSet&, fs::path>{fixture_page_assets(), kFixture},
                                  std::pair<const AssetSet&, fs::path>{pelmar_page_assets(), kUi}}) {
    SCOPED_TRACE(root);
    const std::string source = read_file(root / "index.html");
    std::string digests;
    for (const std::string& d : script_digests(root)) digests += (digests.empty() ? "" : " ") + d;
    // Shared by both deliveries of a page, so a nonce repeated within one page or from one
    // delivery to the next is caught.
    std::set<std::string> seen;
    for (int delivery = 0; delivery < 2; ++delivery) {
      auto served = serve_asset(set, kPageCsp, "/index.html");
      ASSERT_TRUE(served);
      ASSERT_TRUE(served->csp);
      std::vector<std::string> nonces;
      std::regex re("nonce=\"([0-9]+)\"");
      for (std::sregex_iterator it(served->body.begin(), served->body.end(), re), end; it != end; ++it) {
        nonces.push_back((*it)[1]);
      }
      size_t placeholders = 0;
      for (size_t p = source.find(kStyleNoncePlaceholder); p != std::string::npos;
           p = source.find(kStyleNoncePlaceholder, p + 1)) {
        ++placeholders;
      }
      // Every placeholder in the source must have become a numeric nonce. A nonce of any other
      // form escapes the pattern and makes the counts differ.
      ASSERT_EQ(nonces.size(), placeholders);
      std::string styleSources;
      for (const auto& n : nonces) {
        EXPECT_TRUE(seen.insert(n).second) << "nonce drawn twice: " << n;
        // Nonces are gathered in document order, and the policy must list them in that order.
        styleSources += " 'nonce-" + n + "'";
      }
      // The whole policy is compared as one string, so the order of directives and sources counts,
      // and any change to the configured policy has to be repeated here.
      const std::string expected =
          "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'" + styleSources +
          "; script-src 'self' " + digests +
          "; connect-src ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
      EXPECT_EQ(*served->csp, expected);
      EXPECT_EQ(served->body.find(kStyleNoncePlaceholder), std::string::npos);
    }
  }
}

// The order is part of the contract: development bridge at 0, controller at 1, modules by path
// after them. The size check comes first so that the indexing below stays in range.
TEST(PageAssets, ScriptDigestsAreDevBridgeThenControllerAndDecodeTo32Bytes) {
  const auto& digests = pelmar_page_assets().script_digests;
  const std::vector<std::string> expected = script_digests(kUi);
  ASSERT_EQ(digests.size(), expected.size());
  EXPECT_EQ(digests[0], sha256_source(read_file(kUi / "dev-bridge.js")));
  EXPECT_EQ(digests[1], sha256_source(read_file(kUi / "app.js")));
  for (size_t i = 2; i < digests.size(); ++i) EXPECT_EQ(digests[i], expected[i]) << i;
  for (std::string_view d : digests) {
    // The opening quote and sha256- take 8 characters, the base64 of 32 bytes takes 44 and the
    // closing quote 1, which makes 53. The substr below therefore keeps 53 - 9 = 44 characters.
    ASSERT_EQ(d.size(), 53u);
    const std::string b64(d.substr(8, d.size() - 9));
    unsigned char bin[64];
    size_t len = 0;
    // With no characters to ignore and no end pointer, trailing text after the base64 is an error.
    // The 64-byte buffer leaves room for an overlong digest to show up as a wrong length.
    ASSERT_EQ(sodium_base642bin(bin, sizeof bin, b64.data(), b64.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    EXPECT_EQ(len, 32u);
  }
  // The entry page has no inline script.
  for (const InlineDigests& page : pelmar_page_assets().inline_digests) {
    // A page without an entry in the list passes as well; what fails is an entry that holds
    // digests.
    if (page.page == "/index.html") {
      EXPECT_TRUE(page.digests.empty());
    }
  }
}

// Inline scripts (with no src attribute) get their digest; a script nonce gets a source too.
TEST(PageAssets, InlineScriptsAndScriptNoncesJoinScriptSrc) {
  // The last argument replaces the nonce source with a fixed 42, so the policy and the body can be
  // checked for the same known value.
  auto served = serve_asset(fixture_page_assets(), "script-src 'self'", "/inline.html", [] { return "42"; });
  ASSERT_TRUE(served);
  const std::string script = directive(*served->csp, "script-src");
  // The digest covers exactly the text between the script tags, so the fixture must keep these two
  // scripts character for character.
  EXPECT_NE(script.find(sha256_source("var a = 1;")), std::string::npos) << script;
  EXPECT_NE(script.find(sha256_source("var b = 2;")), std::string::npos) << script;
  EXPECT_NE(script.find("'nonce-42'"), std::string::npos);
  EXPECT_NE(served->body.find("<body>42</body>"), std::string::npos);
}

TEST(PageAssets, UnknownPathsAreNotFound) {
  // Lookup is by exact key, with no folding of case, dots or slashes: /sub/../index.html is
  // refused although it would resolve to a page that exists.
  for (const char* path : {"/nope.html", "/INDEX.HTML", "/img/", "/img", "/../CMakeLists.txt", "/index.html/",
                           "index.html", "/sub/../index.html", "//index.html"}) {
    auto served = serve_asset(fixture_page_assets(), kPageCsp, path);
    ASSERT_FALSE(served) << path;
    EXPECT_EQ(served.error(), kAssetNotFound);
  }
  // The bare origin is the entry page.
  auto root = serve_asset(fixture_page_assets(), kPageCsp, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->media_type, "text/html");
}

TEST(PageAssets, DamagedStreamIsAnErrorNotACrash) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  // Tries prefixes of 0, 1 and 5 bytes. Even no input at all must be an error, since a complete
  // brotli stream is never empty.
  for (size_t n : {size_t{0}, size_t{1}, sizeof junk}) {
    AssetFile f{"/x.js", junk, n};
    EXPECT_FALSE(decompress(f)) << n;
  }
  // A valid stream cut short is damaged too.
  const AssetFile* app = find_asset(fixture_page_assets(), "/app.js");
  ASSERT_TRUE(app);
  // Borrows the real data with its last byte left off. Decoding must fail because the stream never
  // reaches its end, even if some output was already produced.
  AssetFile cut{app->key, app->data, app->size - 1};
  EXPECT_FALSE(decompress(cut));
}

TEST(PageAssets, PolicyCompletion) {
  struct Case {
    const char* policy;
    std::vector<std::string> scripts, styles;
    const char* expected;
  };
  // Missing directives are appended, script-src before style-src, and existing ones are extended
  // in place. Stray spaces and empty directives are dropped, an empty list adds nothing, and
  // style-src-elem is not taken for style-src. Scripts come as finished sources, while styles are
  // bare nonces: 7 becomes 'nonce-7'.
  const Case cases[] = {
      {"default-src 'self'", {"'a'"}, {"1"}, "default-src 'self'; script-src 'a'; style-src 'nonce-1'"},
      {" script-src 'self' ;; style-src x ", {"'a'", "'b'"}, {}, "script-src 'self' 'a' 'b'; style-src x"},
      {"style-src-elem 'self'; style-src y", {}, {"7", "8"}, "style-src-elem 'self'; style-src y 'nonce-7' 'nonce-8'"},
      {"", {}, {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(complete_csp(c.policy, c.scripts, c.styles), c.expected) << c.policy;
}

}  // namespace
}  // namespace pelmar::shell
