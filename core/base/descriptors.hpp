// The process's limit on open descriptors.
#pragma once

#include <cstddef>

namespace pelmar {

// The soft limit on open descriptors now; 0 when it cannot be read, the largest size when there
// is none.
size_t descriptor_limit();

// Raises the soft limit on open descriptors to the hard one, as servers do at start: the soft
// limit is often 1024 while the hard one is far higher. Returns the soft limit in force after.
size_t raise_descriptor_limit();

}  // namespace pelmar
