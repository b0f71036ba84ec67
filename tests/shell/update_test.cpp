// The update from announcement to the new program, in the real window: a copy of the program
// runs from a temporary folder in simulation with communication running; a loopback https
// server announces a newer version whose package (this program with a marker appended) is
// signed by a key made here. The page offers it, the operator installs it from the page, the
// program file is replaced, and the new program starts and resumes communication.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "update_fixture.hpp"

extern char** environ;

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTestProgram = fs::path(PELMAR_TEST_BINARY_DIR) / "tests/shell/pelmar-app-update-test";

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 180s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(UpdateEndToEnd, OfferedInThePageInstalledAndTheNewProgramResumes) {
  TempDir home;
  const fs::path bin = home.path() / "bin";
  const fs::path program = bin / "pelmar-app";
  const fs::path data = home.path() / "app.tarvik.pelmar" / "simulated";
  const fs::path reportFile = home.path() / "report.txt";
  fs::create_directories(bin);
  fs::create_directories(data);
  fs::copy_file(kTestProgram, program);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Communication was running at the last exit, on the simulated modem.
  write_file(data / "pelmar_config.json", R"({"selectedPortPath":"sim","wasRunning":true})");

  // The package: this program with a marker after it, so the new file can be told from the old.
  const std::string marker = "\npelmar-update-test-package " + std::to_string(std::random_device{}()) + "\n";
  const std::string package = read_file(kTestProgram) + marker;
  MinisignKey key;
  UpdateServer server;
  const std::string packagePath = "/pelmar-app/pelmar-app-9.9.9";
  server.put(packagePath, package);
  server.put(UpdateServer::kManifest, manifest("9.9.9", server.url(packagePath), key.sign(package)));

  std::vector<std::string> env = {
      "PELMAR_SIMULATE=1",
      "XDG_DATA_HOME=" + home.path().string(),
      "PELMAR_E2E_MANIFEST_URL=" + server.url(UpdateServer::kManifest),
      "PELMAR_E2E_PUBKEY=" + key.pubkey(),
      "PELMAR_E2E_CA_FILE=" + TestPki::get().caCert.string(),
      "PELMAR_E2E_REPORT=" + reportFile.string(),
      "PELMAR_E2E_MARKER=" + marker,
  };
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    if (var.rfind("XDG_DATA_HOME=", 0) != 0 && var.rfind("PELMAR_", 0) != 0) env.push_back(var);
  }
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  const std::string programText = program.string();
  char* av[] = {const_cast<char*>(programText.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, av[0], nullptr, nullptr, av, ev.data()), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  // The page offers the newer version.
  ASSERT_TRUE(wait_until([&] { return read_file(reportFile).find("\n") != std::string::npos; }))
      << read_file(data / "pelmar.log");
  ASSERT_EQ(read_file(reportFile), "ready 9.9.9\n") << read_file(data / "pelmar.log");
  EXPECT_EQ(server.hits(packagePath), 1);
  // From now on the announced version is the one installed: the new program finds nothing newer.
  server.put(UpdateServer::kManifest, manifest("0.1.0", server.url(packagePath), key.sign(package)));
  write_file(reportFile.string() + ".go", "");

  // Installed and started anew (the same process, a new image), communication running again.
  int status = -1;
  ASSERT_TRUE(wait_until([&] {
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) != pid) return false;
    status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    return true;
  })) << read_file(reportFile) << read_file(data / "pelmar.log");
  reap.pid = -1;
  EXPECT_EQ(status, 0);
  const std::string report = read_file(reportFile);
  EXPECT_NE(report.find("asked {\"open\":true,\"text\":\"Version 9.9.9 is ready (you have 0.1.0).\"}"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nresumed\n"), std::string::npos) << report;
  EXPECT_EQ(read_file(program), package);
  EXPECT_TRUE(fs::status(program).permissions() != fs::perms::none &&
              (fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(server.hits(packagePath), 1);

  const std::string log = read_file(data / "pelmar.log");
  EXPECT_NE(log.find("Installing Pelmar App 9.9.9"), std::string::npos) << log;
  EXPECT_EQ(count(log, "Pelmar daemon started"), 2u) << log;
  EXPECT_EQ(log.find("Couldn't install"), std::string::npos) << log;
  auto config = nlohmann::json::parse(read_file(data / "pelmar_config.json"), nullptr, false);
  EXPECT_EQ(config.value("wasRunning", false), true) << config;
}

}  // namespace
}  // namespace pelmar::testing
