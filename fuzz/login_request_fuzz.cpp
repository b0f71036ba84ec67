// Any local process can reach the login listener: its request target parsing must hold up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/service/auth.hpp"
#include "core/service/login_listener.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string target(reinterpret_cast<const char*>(data), size);
  if (auto t = pelmar::parse_callback_target(target)) {
    if (t->path.empty() || t->path[0] != '/') __builtin_trap();
    std::string q = "?" + t->query.value_or("");
    (void)pelmar::query_param(q, "state");
    (void)pelmar::query_param(q, "code");
  }
  (void)pelmar::query_param(target, "error");
  return 0;
}
