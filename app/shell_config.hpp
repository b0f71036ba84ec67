// The shell configuration built into the program: identity, the one window, the page's
// security policy, the page's permissions and the scripts the shell adds to the page. Constants
// only: nothing is read from disk or the environment. The updater's key and address are the
// build's, read by release_update_settings().
#pragma once

#include <string>

#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace pelmar {

inline constexpr const char* kProductName = "Pelmar App";

// The page's content security policy before the shell adds the script digests and nonces. The
// page sets no base address, submits no form anywhere and is never framed: those are closed.
inline constexpr const char* kPageCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The whole record for the shell: configuration, the page files and the window icon.
shell::Context build_shell_context(const shell::AssetSet& assets, shell::Icon window_icon);

}  // namespace pelmar
