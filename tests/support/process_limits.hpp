// Reading another process's limits, for the tests that start the programs under a set limit.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace pelmar::test_support {

// The soft limit on open files that /proc/PID/limits shows ("1024", "unlimited"); empty when
// the process is not there.
inline std::string soft_open_files_limit(pid_t pid) {
  const std::string field = "Max open files";
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) != 0) continue;
    std::string soft;
    std::istringstream(line.substr(field.size())) >> soft;
    return soft;
  }
  return {};
}

}  // namespace pelmar::test_support
