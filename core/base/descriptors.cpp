/*
 * Reads the process's open-file limit and raises the soft limit to the hard one.
 */
#include "core/base/descriptors.hpp"

#include <sys/resource.h>

#include <limits>

namespace pelmar {

size_t descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(lim.rlim_cur);
}

size_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Read back because a failed setrlimit leaves the old limit in force; 0 means it couldn't be
  // read.
  return descriptor_limit();
}

}  // namespace pelmar
