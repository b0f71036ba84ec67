// The program pelmar-app as the operator runs it, in simulation: closing the window and the
// signals SIGTERM, SIGINT and SIGHUP all end it through the exit path (communication stopped,
// stores saved, status 0); a second launch hands over and exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/process_limits.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(PELMAR_TEST_BINARY_DIR) + "/app/pelmar-app";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 60s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Starts the program with the variables of extra_env in place of the inherited ones; its
// standard error and output go to the files given.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const fs::path& stderr_file = {}, const fs::path& stdout_file = {}) {
  std::vector<std::string> env = extra_env;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const auto& x : extra_env) replaced |= var.substr(0, var.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) env.push_back(var);
  }
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!stdout_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  return err == 0 ? pid : -1;
}

// The exit status once the process ended, or -1 at the deadline.
int wait_exit(pid_t pid, std::chrono::milliseconds deadline = 60s) {
  int status = 0;
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, {});
  return pid < 0 ? -1 : wait_exit(pid);
}

// The same, saying nothing: for a command asked again and again until it succeeds.
int run_quietly(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, {}, "/dev/null", "/dev/null");
  return pid < 0 ? -1 : wait_exit(pid);
}

// How long the window manager may take to come up and to take on a new window. On a loaded
// machine that can be long; well within the test's own time-out.
constexpr auto kWindowManagerWait = std::chrono::seconds(200);

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("pelmar-program-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char& c : const_cast<std::string&>(home_.native())) {
      if (c == '\'') c = '_';
    }
    fs::remove_all(home_);
    data_ = home_ / "app.tarvik.pelmar" / "simulated";
    fs::create_directories(data_);
    // Communication was running at the last exit, on the simulated modem.
    std::ofstream(data_ / "pelmar_config.json") << R"({"selectedPortPath":"sim","wasRunning":true})";
  }
  void TearDown() override {
    // A program a failed test left running would take the next test's launch.
    for (pid_t pid : started_) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    fs::remove_all(home_);
  }

  // `launcher` runs before the program and becomes it (prlimit, say).
  pid_t start(std::vector<std::string> launcher = {}) {
    launcher.push_back(kProgram);
    pid_t pid = spawn(launcher, {"PELMAR_SIMULATE=1", "XDG_DATA_HOME=" + home_.string()});
    started_.push_back(pid);
    EXPECT_GT(pid, 0);
    // Up: the window is there and communication resumed.
    EXPECT_TRUE(wait_until([&] { return read_file(data_ / "pelmar.log").find("Pelmar daemon started") != std::string::npos; }))
        << read_file(data_ / "pelmar.log");
    EXPECT_TRUE(wait_until([] { return run({"xdotool", "search", "--name", "^Pelmar App$"}) == 0; }));
    return pid;
  }

  // The exit path ran: communication stopped, the stores saved, and the next start resumes.
  void expect_clean_exit(int status) {
    EXPECT_EQ(status, 0);
    const std::string log = read_file(data_ / "pelmar.log");
    EXPECT_NE(log.find("Pelmar daemon stopped"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(data_ / "pelmar_devices.json"));
    EXPECT_TRUE(fs::exists(data_ / "pelmar_records.json"));
    auto config = nlohmann::json::parse(read_file(data_ / "pelmar_config.json"), nullptr, false);
    EXPECT_EQ(config.value("wasRunning", false), true) << config;
  }

  fs::path home_, data_;
  std::vector<pid_t> started_;
};

TEST_F(Program, ClosingTheWindowSavesAndExits0) {
  pid_t pid = start();
  // The window manager closes the window as the operator's click does. It may still be coming
  // up, and it takes on the window a moment after the window appears: the test waits for both.
  ASSERT_TRUE(wait_until([] { return run_quietly({"wmctrl", "-m"}) == 0; }, kWindowManagerWait))
      << "no window manager came up on the display";
  ASSERT_TRUE(wait_until([] { return run_quietly({"wmctrl", "-c", "Pelmar App"}) == 0; }, kWindowManagerWait))
      << "the window manager did not take on the window";
  expect_clean_exit(wait_exit(pid));
}

TEST_F(Program, RaisesItsSoftDescriptorLimitToTheHardOne) {
  pid_t pid = start({"/usr/bin/prlimit", "--nofile=256:1024", "--"});
  EXPECT_EQ(pelmar::test_support::soft_open_files_limit(pid), "1024");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  expect_clean_exit(wait_exit(pid));
}

TEST_F(Program, SignalsTakeTheSameExitPath) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove(data_ / "pelmar.log");
    pid_t pid = start();
    ASSERT_EQ(kill(pid, sig), 0);
    expect_clean_exit(wait_exit(pid));
    EXPECT_NE(run({"xdotool", "search", "--name", "^Pelmar App$"}), 0);
  }
}

TEST_F(Program, AFailedSetUpEndsTheProgramWithItsMessage) {
  // The data folder cannot be made: a file stands where a folder must be.
  const fs::path blocked = home_ / "blocked";
  std::ofstream(blocked) << "x";
  const fs::path err = home_ / "stderr.txt";
  pid_t pid = spawn({kProgram}, {"XDG_DATA_HOME=" + blocked.string()}, err);
  ASSERT_GT(pid, 0);
  EXPECT_NE(wait_exit(pid), 0);
  EXPECT_NE(read_file(err).find("Failed to setup app: error encountered during setup hook: "), std::string::npos)
      << read_file(err);
  EXPECT_NE(run({"xdotool", "search", "--name", "^Pelmar App$"}), 0);
}

TEST_F(Program, ASecondLaunchHandsOverAndExits0) {
  pid_t pid = start();
  pid_t second = spawn({kProgram}, {"PELMAR_SIMULATE=1", "XDG_DATA_HOME=" + home_.string()});
  EXPECT_EQ(wait_exit(second), 0);
  // The first instance still runs.
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  expect_clean_exit(wait_exit(pid));
}

}  // namespace
