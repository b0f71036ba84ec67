// Starting another program, the browser among them: always from an argument vector, never
// through a shell.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace pelmar {

// Starts argv[0] (looked up in PATH) with the arguments, its standard streams on /dev/null, and
// reaps it in the background. Fails with the system's text when it cannot be started.
Status spawn_detached(const std::vector<std::string>& argv);

// Starts "xdg-open" with the address as its one argument (an argument vector, no shell) and
// reaps it in the background. Fails when the program cannot be started.
Status open_in_browser(const std::string& url);

}  // namespace pelmar
