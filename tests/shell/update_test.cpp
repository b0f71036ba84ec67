// The update from announcement to the new program, in the real window: a copy of the program
// runs from a temporary folder in simulation with communication running; a loopback https
// server announces a newer version whose package (this program with a marker appended) is
// signed by a key made here. The page offers it; installed from the page, the program file is
// replaced and the new program starts and resumes communication; put off until later, it is
// installed when the program ends, and nothing restarts.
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

#include "app/update/fixture.hpp"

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

// A copy of the test program in a temporary folder, in simulation with communication running,
// and a server announcing version 9.9.9 signed by a key made here.
class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(data_);
    fs::copy_file(kTestProgram, program_);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Communication was running at the last exit, on the simulated modem.
    write_file(data_ / "pelmar_config.json", R"({"selectedPortPath":"sim","wasRunning":true})");
    server_.put(kPackagePath, package_);
    server_.put(UpdateServer::kManifest, manifest("9.9.9", server_.url(kPackagePath), key_.sign_release(package_, "9.9.9")));
  }
  void TearDown() override {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void start(const std::string& choice) {
    std::vector<std::string> env = {
        "PELMAR_SIMULATE=1",
        "XDG_DATA_HOME=" + home_.path().string(),
        "PELMAR_E2E_MANIFEST_URL=" + server_.url(UpdateServer::kManifest),
        "PELMAR_E2E_PUBKEY=" + key_.pubkey(),
        "PELMAR_E2E_CA_FILE=" + TestPki::get().caCert.string(),
        "PELMAR_E2E_REPORT=" + report_.string(),
        "PELMAR_E2E_MARKER=" + marker_,
        "PELMAR_E2E_CHOICE=" + choice,
    };
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      if (var.rfind("XDG_DATA_HOME=", 0) != 0 && var.rfind("PELMAR_", 0) != 0) env.push_back(var);
    }
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    const std::string programText = program_.string();
    char* av[] = {const_cast<char*>(programText.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, av[0], nullptr, nullptr, av, ev.data()), 0);
  }

  // The page offers the newer version; from then on the server announces it as the newest, so
  // a program started anew finds nothing newer. Then the driver answers the question.
  void offered_then_go() {
    ASSERT_TRUE(wait_until([&] { return read_file(report_).find("\n") != std::string::npos; }))
        << read_file(data_ / "pelmar.log");
    ASSERT_EQ(read_file(report_), "ready 9.9.9\n") << read_file(data_ / "pelmar.log");
    EXPECT_EQ(server_.hits(kPackagePath), 1);
    server_.put(UpdateServer::kManifest, manifest("0.1.0", server_.url(kPackagePath), key_.sign(package_)));
    write_file(report_.string() + ".go", "");
  }

  // The exit status once the program (in whatever image) ended, or -1 at the deadline.
  int exit_status() {
    int status = -1;
    const bool ended = wait_until([&] {
      int s = 0;
      if (waitpid(pid_, &s, WNOHANG) != pid_) return false;
      status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
      return true;
    });
    if (ended) pid_ = -1;
    return status;
  }

  void expect_installed() {
    EXPECT_EQ(read_file(program_), package_);
    EXPECT_NE(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(server_.hits(kPackagePath), 1);
  }

  static constexpr const char* kPackagePath = "/pelmar-app/pelmar-app-9.9.9";
  TempDir home_;
  const fs::path bin_ = home_.path() / "bin";
  const fs::path program_ = bin_ / "pelmar-app";
  const fs::path data_ = home_.path() / "app.tarvik.pelmar" / "simulated";
  const fs::path report_ = home_.path() / "report.txt";
  // The package: this program with a marker after it, so the new file can be told from the old.
  const std::string marker_ = "\npelmar-update-test-package " + std::to_string(std::random_device{}()) + "\n";
  const std::string package_ = read_file(kTestProgram) + marker_;
  MinisignKey key_;
  UpdateServer server_;
  pid_t pid_ = -1;
};

TEST_F(UpdateEndToEnd, InstalledFromThePageAndTheNewProgramResumes) {
  start("install");
  offered_then_go();
  // Installed and started anew (the same process, a new image), communication running again.
  const int status = exit_status();
  ASSERT_NE(status, -1) << read_file(report_) << read_file(data_ / "pelmar.log");
  EXPECT_EQ(status, 0);
  const std::string report = read_file(report_);
  EXPECT_NE(report.find("asked {\"open\":true,\"text\":\"Version 9.9.9 is ready (you have 0.1.0).\"}"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nresumed\n"), std::string::npos) << report;
  expect_installed();

  const std::string log = read_file(data_ / "pelmar.log");
  EXPECT_NE(log.find("Installing Pelmar App 9.9.9"), std::string::npos) << log;
  EXPECT_EQ(count(log, "Pelmar daemon started"), 2u) << log;
  EXPECT_EQ(log.find("Couldn't install"), std::string::npos) << log;
  auto config = nlohmann::json::parse(read_file(data_ / "pelmar_config.json"), nullptr, false);
  EXPECT_EQ(config.value("wasRunning", false), true) << config;
}

TEST_F(UpdateEndToEnd, LaterInstallsWhenTheProgramEndsWithoutRestarting) {
  start("later");
  offered_then_go();
  ASSERT_TRUE(wait_until([&] { return read_file(report_).find("asked ") != std::string::npos; }));
  // Still the old program, still running, until the operator ends it.
  EXPECT_EQ(read_file(program_), read_file(kTestProgram));
  EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(exit_status(), 0) << read_file(report_);
  expect_installed();
  const std::string log = read_file(data_ / "pelmar.log");
  EXPECT_EQ(count(log, "Pelmar daemon started"), 1u) << log;
  EXPECT_NE(log.find("Pelmar daemon stopped"), std::string::npos) << log;
  EXPECT_EQ(read_file(report_).find("resumed"), std::string::npos);
}

}  // namespace
}  // namespace pelmar::testing
