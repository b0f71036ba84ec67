// The updater: reads the update manifest over https, says whether it announces a newer version
// than the running one, downloads that version's package into memory and accepts it only when
// its minisign signature verifies against the configured key.
//
// The manifest is a small JSON object:
//   {"version": "0.2.0",
//    "platforms": {"linux-x86_64": {"url": "https://…/pelmar-app-0.2.0",
//                                   "signature": "<the text of the package's .minisig file>"}}}
// Other keys are ignored. The package is the program file itself (an x86-64 ELF program), and
// its signature's trusted comment names what it is: "pelmar-app linux-x86_64 <version>", the
// version exactly as the manifest writes it. So a package signed for one release can't be
// announced as another.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/update/package_check.hpp"
#include "app/update/signature.hpp"
#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace pelmar {

inline constexpr std::chrono::seconds kUpdateInterval{21600};

// What the updater works with. The release values come from the build settings; tests build
// their own (a loopback server, its certificate, a key made in the test).
struct UpdateSettings {
  std::string manifestUrl;
  std::string pubkey;  // the standard base64 of a minisign public key file
  std::string currentVersion;
  std::filesystem::path program;  // the file an update replaces: this program, resolved at start
  std::string caFile;             // a certificate file trusted instead of the system's (tests)
  std::chrono::milliseconds manifestTimeout{30000};
  std::chrono::milliseconds packageTimeout{600000};
  size_t maxManifestBytes = size_t{1} << 20;
  size_t maxPackageBytes = size_t{64} << 20;
  std::shared_ptr<Clock> clock = system_clock();  // the wait between two checks
};

// The build's manifest address and key, the running version, and the program's own path
// resolved now. Reads no environment variable.
UpdateSettings release_update_settings();

// A newer version as the manifest announces it.
struct UpdateRelease {
  std::string version;  // exactly as the manifest writes it
  std::string url;
  std::string signature;  // the text of the .minisig file
};

class Updater {
 public:
  // Fails with "bad update URL: {}" when the address is not a URL, and with the updater's text
  // when it is not https or the key cannot be read.
  static Result<Updater> make(const UpdateSettings& settings);

  // Nothing when the manifest announces no newer version than the running one.
  Result<std::optional<UpdateRelease>> check() const;
  // The whole package, returned only after it has passed verify_update_package.
  Result<std::vector<uint8_t>> download(const UpdateRelease& release) const;
  Status verify(std::span<const uint8_t> package, const UpdateRelease& release) const;

 private:
  Updater() = default;
  UpdateSettings settings_;
  SigningKey key_;
};

// Refuses every address that is not https: "update address {} refused: updates come over https only".
Status require_https(const std::string& url);

}  // namespace pelmar
