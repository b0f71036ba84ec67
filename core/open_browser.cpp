#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "core/auth.hpp"

extern char** environ;

namespace pelmar {

Status open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail(std::strerror(rc));
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a reaper the child stays a zombie until the program ends; the browser still opens.
  }
  return {};
}

}  // namespace pelmar
