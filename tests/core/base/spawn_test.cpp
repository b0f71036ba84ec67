#include "core/base/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace pelmar {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program started while this thread blocks SIGINT and SIGTERM (as pelmar-cli's threads do)
// must not inherit the block: Ctrl+C and SIGTERM have to reach it.
TEST(SpawnDetached, ChildStartsWithNoBlockedSignals) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("pelmar-spawn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "status";
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  // "exec" so that the mask read is the one the started program got, not one the shell reset.
  Status started = spawn_detached({"sh", "-c", "exec grep SigBlk /proc/self/status > \"$0\"", out.string()});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started) << started.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string status;
  while ((status = read_all(out)).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace pelmar
