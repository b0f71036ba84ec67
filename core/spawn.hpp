// Starting another program: always from an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace pelmar {

// Starts argv[0] (looked up in PATH) with the arguments, its standard streams on /dev/null, and
// reaps it in the background. Fails with the system's text when it cannot be started.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace pelmar
