// Real parts for the update tests: a certificate authority and a server certificate for
// 127.0.0.1 made with the openssl tool, minisign keys and signatures made with the minisign
// tool, an https server on a free loopback port, and a clock whose long waits the test releases.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/update/updater.hpp"
#include "app/app_harness.hpp"
#include "core/base/clock.hpp"

namespace httplib {
class SSLServer;
}

namespace pelmar::testing {

// Runs a program from an argument vector and waits for it; its output goes to a log file that
// the failure message quotes. True on exit status 0.
bool run_tool(const std::vector<std::string>& argv, std::string* output = nullptr);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::vector<uint8_t> as_bytes(const std::string& text);
// Standard base64 with padding.
std::string base64(const std::string& bytes);

// A CA and a server certificate for 127.0.0.1 signed by it, made once per test program.
struct TestPki {
  std::filesystem::path caCert;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
  static const TestPki& get();
};

// A minisign key pair made by the minisign tool.
class MinisignKey {
 public:
  MinisignKey();
  // The updater setting: the standard base64 of the public key file.
  const std::string& pubkey() const { return pubkey_; }
  // The public key file as the tool wrote it.
  const std::string& pubkey_file() const { return pubkey_file_; }
  // The .minisig text for the bytes, made by the tool ("ED", or "Ed" when legacy).
  std::string sign(const std::string& bytes, bool legacy = false, const std::string& trusted = "") const;
  // Signed as a release: the trusted comment "pelmar-app linux-x86_64 <version>".
  std::string sign_release(const std::string& bytes, const std::string& version, bool legacy = false) const;

 private:
  TempDir dir_;
  std::string pubkey_file_;
  std::string pubkey_;
};

// An https server on 127.0.0.1 with a free port. Serves what the test puts at a path and counts
// the requests per path. A path can be held: its requests wait until it is released.
class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();

  void put(const std::string& path, std::string body, int status = 200);
  // Answers the path with a redirect to `location`.
  void redirect(const std::string& path, const std::string& location, int status = 302);
  int hits(const std::string& path) const;
  void hold(const std::string& path);
  void release(const std::string& path);
  // Waits until a request for the held path has arrived.
  bool wait_held(const std::string& path);
  std::string url(const std::string& path) const;

  static constexpr const char* kManifest = "/pelmar-app/latest.json";

 private:
  struct Reply {
    std::string body;
    int status = 200;
    std::string location{};
  };
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::map<std::string, bool> held_;
};

// A small x86-64 ELF program file (a header and `tail`), as an update package must be; the
// tail tells two packages apart.
std::string elf_program(const std::string& tail);
// A package of a kind: "program" (elf_program), "executable" (the older fixed-address type),
// "text" (a 3000-byte script), "32-bit", "big-endian", "arm64", "relocatable" (an object
// file) or "truncated" (half an ELF header).
std::string package_of_kind(const std::string& kind, const std::string& tail = "a program");

// The manifest text announcing a version with one package for this platform.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature);

// The update settings of a test: the server's manifest, the key, version 0.1.0, the test CA.
UpdateSettings test_settings(const UpdateServer& server, const MinisignKey& key,
                             const std::filesystem::path& program = {});

// A clock whose sleeps wait until the test lets them pass, recording each length asked for.
class GateClock final : public Clock {
 public:
  int64_t now_us() const override { return 1'750'000'000'000'000; }
  void sleep_for(std::chrono::milliseconds d) override;
  // Lets one waiting (or the next) sleep pass.
  void pass_one();
  // Every sleep from now on returns at once.
  void open();
  // Waits until `n` sleeps have begun.
  bool wait_sleeps(size_t n);
  std::vector<std::chrono::milliseconds> slept() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> slept_;
  size_t passes_ = 0;
  bool open_ = false;
};

// A program file to install over: `bytes` in a temporary folder with the mode.
struct ProgramFile {
  explicit ProgramFile(const std::string& bytes = "#!old program\n", unsigned mode = 0755);
  TempDir dir;
  std::filesystem::path path;
};

}  // namespace pelmar::testing
