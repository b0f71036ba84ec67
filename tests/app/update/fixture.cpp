/*
 * Builds the real pieces the update tests run against by calling the openssl and minisign tools
 * and by running a local https server on its own thread. Keys, certificates and signatures are
 * written by the tools into temporary folders and read back from there. The server and the clock
 * each guard their state with one mutex and one condition variable, so a test can stop a request
 * or a sleep midway, look around and let it go on. Failures of the tools are reported as test
 * failures at the place they happen.
 */
#include "app/update/fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <gtest/gtest.h>

#include "app/json_out.hpp"

extern char** environ;

namespace pelmar::testing {

bool run_tool(const std::vector<std::string>& argv, std::string* output) {
  TempDir dir;
  const auto log = dir.path() / "output";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp takes an array that ends in a null pointer. The other entries point into argv's
  // strings, which outlive the call.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so stderr joins the log that stdout has just
  // opened and both share one write position.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    ADD_FAILURE() << "couldn't start " << argv[0] << ": " << std::strerror(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string out = read_file(log);
  if (output) *output = out;
  // A tool killed by a signal has no exit status and counts as failed.
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) ADD_FAILURE() << argv[0] << " failed:\n" << out;
  return ok;
}

// A file that can't be opened reads as an empty string, with no failure raised here.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes the terminating zero: 3 bytes need a buffer of 5, and this cuts
  // the string to the 4 characters of text.
  out.resize(std::strlen(out.c_str()));
  return out;
}

const TestPki& TestPki::get() {
  // Made once, removed when the test program ends.
  static TempDir folder;
  static const TestPki pki = [] {
    const auto dir = folder.path();
    TestPki p;
    p.caCert = dir / "ca.pem";
    p.serverCert = dir / "server.pem";
    p.serverKey = dir / "server.key";
    const std::string caKey = (dir / "ca.key").string();
    const std::string csr = (dir / "server.csr").string();
    const std::string ext = (dir / "server.ext").string();
    // Signing a request with openssl x509 takes the extensions from this file. The address must be
    // listed as an IP entry because clients match an IP host against those entries.
    write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", caKey, "-out", p.caCert.string(), "-days", "2", "-subj", "/CN=Pelmar update test CA"});
    run_tool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", p.serverKey.string(), "-out", csr, "-subj", "/CN=127.0.0.1"});
    run_tool({"openssl", "x509", "-req", "-in", csr, "-CA", p.caCert.string(), "-CAkey", caKey, "-CAcreateserial",
              "-out", p.serverCert.string(), "-days", "2", "-extfile", ext});
    return p;
  }();
  return pki;
}

MinisignKey::MinisignKey() {
  const auto pub = dir_.path() / "key.pub";
  // -W makes a key without a password, so later signing has nothing to prompt for; run_tool gives
  // the tools an empty stdin.
  run_tool({"minisign", "-G", "-W", "-p", pub.string(), "-s", (dir_.path() / "key.sec").string()});
  pubkey_file_ = read_file(pub);
  pubkey_ = base64(pubkey_file_);
}

std::string MinisignKey::sign(const std::string& bytes, bool legacy, const std::string& trusted) const {
  TempDir work;
  const auto file = work.path() / "package";
  write_file(file, bytes);
  std::vector<std::string> argv{"minisign", "-S", "-s", (dir_.path() / "key.sec").string(), "-m", file.string()};
  if (legacy) argv.push_back("-l");
  // Without -t the tool writes a trusted comment of its own, so an empty argument never yields an
  // empty comment.
  if (!trusted.empty()) {
    argv.push_back("-t");
    argv.push_back(trusted);
  }
  run_tool(argv);
  return read_file(file.string() + ".minisig");
}

std::string MinisignKey::sign_release(const std::string& bytes, const std::string& version, bool legacy) const {
  return sign(bytes, legacy, release_comment(version));
}

std::string elf_program(const std::string& tail) {
  std::string header(64, '\0');
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  header.replace(0, 4, "\x7f" "ELF");
  header[4] = 2;    // 64-bit
  header[5] = 1;    // little-endian
  header[6] = 1;    // ELF version
  header[16] = 3;   // a position-independent executable
  header[18] = 62;  // x86-64
  return header + tail;
}

UpdateServer::UpdateServer() {
  const TestPki& pki = TestPki::get();
  server_ = std::make_unique<httplib::SSLServer>(pki.serverCert.c_str(), pki.serverKey.c_str());
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    // The request is counted before it waits, which is how wait_held can see it while it is still
    // held.
    hits_[req.path]++;
    cv_.notify_all();
    // Waiting gives up the mutex, so the test can still call put or release. The reply is looked
    // up afterwards, so one stored during the hold is the one sent.
    cv_.wait(lock, [&] { return !held_[req.path]; });
    auto it = replies_.find(req.path);
    if (it == replies_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = it->second.status;
    if (!it->second.location.empty()) res.set_header("Location", it->second.location);
    res.set_content(it->second.body, "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  EXPECT_GT(port_, 0);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket listens from the bind on; requests queue until the loop runs.
  eventually([this] { return server_->is_running(); });
}

UpdateServer::~UpdateServer() {
  {
    // Handlers still waiting on a held path must be let go first, or the server's thread could not
    // finish and the join would hang.
    std::lock_guard lock(mu_);
    held_.clear();
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

void UpdateServer::put(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mu_);
  // The whole reply is replaced, so a put after a redirect also drops the Location header.
  replies_[path] = Reply{std::move(body), status};
}

void UpdateServer::redirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard lock(mu_);
  replies_[path] = Reply{"moved", status, location};
}

int UpdateServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void UpdateServer::hold(const std::string& path) {
  std::lock_guard lock(mu_);
  held_[path] = true;
}

void UpdateServer::release(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    held_[path] = false;
  }
  cv_.notify_all();
}

bool UpdateServer::wait_held(const std::string& path) {
  std::unique_lock lock(mu_);
  // False means no request came within kWaitCap. Requests are counted from the server's start, so
  // one made before the hold satisfies this too.
  return cv_.wait_for(lock, kWaitCap, [&] { return hits_[path] > 0; });
}

std::string UpdateServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string package_of_kind(const std::string& kind, const std::string& tail) {
  std::string p = elf_program(tail);
  if (kind == "program") return p;
  // The 10 characters of the first line and 2990 more make 3000 bytes; the tail is not used.
  if (kind == "text") return "#!/bin/sh\n" + std::string(2990, '#');
  // Each of these kinds spoils or changes one header field of a valid program, so a refusal can be
  // traced to that field. The type and machine fields are two bytes, low byte first, and their
  // high bytes stay zero.
  if (kind == "executable") p[16] = 2;
  else if (kind == "32-bit") p[4] = 1;
  else if (kind == "big-endian") p[5] = 2;
  else if (kind == "arm64") p[18] = static_cast<char>(183);
  else if (kind == "relocatable") p[16] = 1;
  else if (kind == "truncated") p.resize(32);
  else ADD_FAILURE() << "no package kind " << kind;
  return p;
}

std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  // append_json_string supplies the quotes around each value, so the literal pieces have none
  // there.
  std::string out = "{\"version\":";
  append_json_string(out, version);
  out += ",\"notes\":\"test\",\"platforms\":{\"linux-x86_64\":{\"url\":";
  append_json_string(out, url);
  out += ",\"signature\":";
  append_json_string(out, signature);
  out += "}}}";
  return out;
}

UpdateSettings test_settings(const UpdateServer& server, const MinisignKey& key, const std::filesystem::path& program) {
  UpdateSettings s;
  s.manifestUrl = server.url(UpdateServer::kManifest);
  s.pubkey = key.pubkey();
  s.currentVersion = "0.1.0";
  s.program = program;
  s.caFile = TestPki::get().caCert.string();
  s.manifestTimeout = std::chrono::seconds(60);
  s.packageTimeout = std::chrono::seconds(60);
  return s;
}

void GateClock::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The length is recorded and announced before the wait, so wait_sleeps returns while the sleep
  // is still blocked. The length itself is never waited out.
  slept_.push_back(d);
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_ || passes_ > 0; });
  // Passes add up: two pass_one calls let two sleeps through. Once the clock is open none is used,
  // since taking one from zero would wrap the unsigned count.
  if (!open_) --passes_;
}

void GateClock::pass_one() {
  std::lock_guard lock(mu_);
  ++passes_;
  // Sleepers and wait_sleeps share this condition variable, so all are woken; one sleeper takes
  // the pass and the rest wait again.
  cv_.notify_all();
}

void GateClock::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool GateClock::wait_sleeps(size_t n) {
  std::unique_lock lock(mu_);
  // Counts all sleeps since the clock was made, including those already finished.
  return cv_.wait_for(lock, kWaitCap, [&] { return slept_.size() >= n; });
}

std::vector<std::chrono::milliseconds> GateClock::slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

ProgramFile::ProgramFile(const std::string& bytes, unsigned mode) {
  path = dir.path() / "pelmar-app";
  write_file(path, bytes);
  // The mode is set after the write, so a read-only one such as 0555 doesn't block it, and the
  // umask has no effect on it.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

}  // namespace pelmar::testing
