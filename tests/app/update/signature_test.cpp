// Version order and minisign signatures: signatures made by the minisign tool in both forms,
// and by libsodium directly, verify; any changed byte of the package, the signature, the
// trusted comment or the global signature does not.
#include <gtest/gtest.h>

#include <sodium.h>

#include "app/update/signature.hpp"
#include "app/update/version.hpp"
#include "app/update/fixture.hpp"

namespace pelmar::testing {
namespace {

// Splits signature and key files into lines, lets a test change one of them, and puts the file
// together again, so that each refusal can be pinned to one changed part. The version tests go
// through parse_semver and compare_semver; the signature tests first turn a configured key into a
// key object with read_update_key and then hand it, with the package bytes and the signature text,
// to verify_update_signature. Success gives back the trusted comment, and failures are compared by
// their full error text. Genuine input comes from MinisignKey or straight from libsodium.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Ends every line with a newline, the last one too, so join(lines(x)) gives x back when x ends in
// a newline.
std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Replaces one base64 character with another valid one.
std::string flip_b64(std::string line, size_t at) {
  // An 'A' becomes 'B' and anything else becomes 'A', so the character always changes and the line
  // stays decodable. The failure then comes from the decoded bytes, not from the base64. The index
  // has to lie inside the line.
  line[at] = line[at] == 'A' ? 'B' : 'A';
  return line;
}

// The accepted list ends with the largest 64-bit number and the refused one with that number plus
// one, so overflow is an error and does not wrap. A lone zero is allowed in a pre-release part
// (0.3.7), a leading zero (01) is not.
TEST(UpdateVersion, ParsesOnlyStrictVersionNumbers) {
  for (const char* good : {"0.1.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x-y-z.--", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                           "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", " 1.0.0", "1.0.0 ", "01.0.0", "1.01.0", "1.0.0-",
                          "1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0+a_b", "1.0.0-é", "-1.0.0", "1.0.x",
                          "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

// The 16 versions make 15 neighbouring pairs. Among them 0.2.0 before 0.10.0 and beta.2 before
// beta.11 fail if numbers are compared as text, alpha.1 before alpha.beta puts numbers below
// words, and rc.1 before 1.0.0 puts a pre-release below its release.
TEST(UpdateVersion, OrdersByPrecedence) {
  // Each ranks below the next.
  const std::vector<std::string> chain{"0.1.0",         "0.1.1",          "0.2.0",       "0.10.0",
                                       "1.0.0-alpha",   "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta",
                                       "1.0.0-beta.2",  "1.0.0-beta.11",  "1.0.0-rc.1",  "1.0.0",
                                       "1.0.1",         "1.1.0",          "2.0.0",       "10.0.0"};
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    auto a = parse_semver(chain[i]);
    auto b = parse_semver(chain[i + 1]);
    ASSERT_TRUE(a && b) << chain[i] << " " << chain[i + 1];
    EXPECT_LT(compare_semver(*a, *b), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(compare_semver(*b, *a), 0) << chain[i + 1] << " > " << chain[i];
  }
  // Build data does not count.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
}

TEST(UpdateSignature, ToolSignaturesVerifyAndAnyChangedByteFails) {
  MinisignKey tool;
  auto key = read_update_key(tool.pubkey());
  ASSERT_TRUE(key) << key.error();
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x
  // escape. The package is 4 + 100000 + 3 = 100007 bytes long.
  const std::string package = std::string("\x7f" "ELF", 4) + std::string(100000, 'p') + "end";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    const std::string sig = tool.sign(package, legacy, "timestamp:1750000000\tfile:pelmar-app");
    auto ls = lines(sig);
    ASSERT_EQ(ls.size(), 4u);
    const std::string expectedAlg = legacy ? "RWQ" : "RUQ";  // base64 of "Ed" / "ED" and the id's first byte
    // Only two characters are compared: they hold 12 of the algorithm's 16 bits. The third holds
    // the last four and the top two bits of the key id, so it can be Q, R, S or T depending on the
    // key.
    EXPECT_EQ(ls[1].substr(0, 2), expectedAlg.substr(0, 2));
    auto comment = verify_update_signature(*key, as_bytes(package), sig);
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, "timestamp:1750000000\tfile:pelmar-app");

    std::string changedPackage = package;
    // Index 50000 falls in the run of 'p', and flipping the lowest bit makes it a 'q'; the length
    // stays the same.
    changedPackage[50000] ^= 1;
    auto changedSig = ls;
    // Character 40 starts at byte 40 * 6 / 8 = 30 of the decoded line. The algorithm and key id
    // take bytes 0 to 9, so the change lands in the signature itself and does not turn into a
    // wrong-key or wrong-format error.
    changedSig[1] = flip_b64(ls[1], 40);
    auto changedComment = ls;
    // The package signature still matches here; only the global signature, which covers the
    // comment, can notice the added letter.
    changedComment[2] += "x";
    auto changedGlobal = ls;
    changedGlobal[3] = flip_b64(ls[3], 20);
    struct Case {
      const char* what;
      std::string package;
      std::string signature;
      std::string error;
    } cases[] = {
        {"package", changedPackage, sig, "the update's signature doesn't match the package"},
        {"signature", package, join(changedSig), "the update's signature doesn't match the package"},
        {"trusted comment", package, join(changedComment), "the update's trusted comment doesn't match its signature"},
        {"global signature", package, join(changedGlobal), "the update's trusted comment doesn't match its signature"},
        {"empty package", "", sig, "the update's signature doesn't match the package"},
        {"no signature", package, "", "the update's signature can't be read: it is not a minisign signature"},
        {"cut signature", package, join({ls[0], ls[1]}),
         "the update's signature can't be read: it is not a minisign signature"},
    };
    for (const auto& c : cases) {
      auto r = verify_update_signature(*key, as_bytes(c.package), c.signature);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(UpdateSignature, AnotherKeyIsRefusedByItsId) {
  MinisignKey ours;
  MinisignKey theirs;
  auto key = read_update_key(ours.pubkey());
  ASSERT_TRUE(key);
  // The id as minisign writes it in the public key's comment.
  const std::string& pubFile = ours.pubkey_file();
  EXPECT_NE(pubFile.find("minisign public key " + key_id_text(key->id)), std::string::npos) << pubFile;

  auto otherKey = read_update_key(theirs.pubkey());
  ASSERT_TRUE(otherKey);
  // The signature is genuine for its own key and package, so the refusal rests on the key id
  // alone, and the message names both ids.
  auto r = verify_update_signature(*key, as_bytes("package"), theirs.sign("package"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update is signed with the key " + key_id_text(otherKey->id) +
                           ", not with this program's key " + key_id_text(key->id));
}

TEST(UpdateSignature, LibsodiumMadeSignaturesVerifyHereAndWithTheTool) {
  // sodium_init returns 1 when the library was already initialised, which is as good as 0; only -1
  // is a failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // No byte is zero, so the string takes all eight from the literal. The id is printed as a
  // little-endian number without leading zeros: 01 02 ... 08 becomes 807060504030201.
  const std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  const std::string keyLine = base64("Ed" + id + std::string(reinterpret_cast<char*>(pk), sizeof pk));
  const std::string pubFile = "untrusted comment: minisign public key 807060504030201\n" + keyLine + "\n";
  // The configured key is the base64 of the whole two-line key file, so the key line inside it is
  // encoded twice.
  auto key = read_update_key(base64(pubFile));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key_id_text(key->id), "807060504030201");

  TempDir dir;
  const std::string package = "a package made for this test\n";
  write_file(dir.path() / "package", package);
  write_file(dir.path() / "key.pub", pubFile);
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    unsigned char sig[crypto_sign_BYTES];
    if (prehashed) {
      // The prehashed form signs the 64-byte BLAKE2b digest in place of the package; the null key
      // of length 0 makes it a plain hash. A shorter digest would not match what the tool
      // computes.
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                         nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(package.data()), package.size(), sk);
    }
    const std::string sigBytes(reinterpret_cast<char*>(sig), sizeof sig);
    const std::string comment = "timestamp:1750000000\tfile:package";
    // The global signature covers the 64 raw signature bytes followed by the comment text, without
    // the "trusted comment: " label or the newline. This ties the comment to this one signature.
    const std::string globalInput = sigBytes + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(globalInput.data()),
                         globalInput.size(), sk);
    const std::string sigFile = "untrusted comment: made with libsodium\n" +
                                base64(std::string(prehashed ? "ED" : "Ed") + id + sigBytes) + "\ntrusted comment: " +
                                comment + "\n" + base64(std::string(reinterpret_cast<char*>(global), sizeof global)) +
                                "\n";
    EXPECT_TRUE(verify_update_signature(*key, as_bytes(package), sigFile));
    // The tool reads the same format.
    write_file(dir.path() / "package.minisig", sigFile);
    // With -m alone the tool looks for the signature in the package's name plus ".minisig", which
    // is why the file above is called that.
    EXPECT_TRUE(run_tool({"minisign", "-V", "-q", "-p", (dir.path() / "key.pub").string(), "-m",
                          (dir.path() / "package").string()}));
  }
}

TEST(UpdateSignature, UnreadableKeysAreRefused) {
  MinisignKey tool;
  const auto ls = lines(tool.pubkey_file());
  ASSERT_EQ(ls.size(), 2u);
  // 2 + 40 bytes is the length of a real key line (algorithm 2, id 8, key 32), so only the
  // algorithm letters can be the reason for the refusal.
  const std::string otherAlg = base64("Xd" + std::string(40, '\x11'));
  struct Case {
    std::string configured;
    std::string error;
  } cases[] = {
      {"", "the updater's public key can't be read: it is empty or too long"},
      {"not base64!", "the updater's public key can't be read: it is not base64"},
      {base64(ls[1] + "\n"), "the updater's public key can't be read: it is not a minisign public key file"},
      {ls[1], "the updater's public key can't be read: it is not a minisign public key file"},
      {base64(ls[0] + "\n" + otherAlg + "\n"), "the updater's public key can't be read: its key line is not an Ed25519 key"},
      {base64(ls[0] + "\n" + ls[1].substr(0, 20) + "\n"),
       "the updater's public key can't be read: its key line is not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    auto r = read_update_key(c.configured);
    ASSERT_FALSE(r) << c.configured;
    EXPECT_EQ(r.error(), c.error) << c.configured;
  }
  // The configured key with CR LF line ends still reads.
  EXPECT_TRUE(read_update_key(base64(ls[0] + "\r\n" + ls[1] + "\r\n")));
}

}  // namespace
}  // namespace pelmar::testing
