// The shell configuration built into the program: identity, the one window, the page's
// security policy, the updater's settings, the page's permissions and the scripts the shell
// adds to the page. Constants only: nothing is read from disk or the environment.
#pragma once

#include <string>

#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace pelmar {

inline constexpr const char* kProductName = "Pelmar App";
inline constexpr const char* kProgramName = "pelmar-app";
inline constexpr const char* kPackageDescription =
    "Pelmar App: collects times from Pelmar timers over the radio modem and syncs them to Tarvik";
inline constexpr const char* kPackageAuthors = "Tarvik <support@tarvik.app>";

// The page's content security policy before the shell adds the script digests and nonces.
inline constexpr const char* kPageCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src ipc: http://ipc.localhost";

// The updater's public key: the standard base64 of a minisign public key file.
extern const char* const kUpdaterPublicKey;

// The icon files of the bundle, in order; the first is the source of the window icon.
inline constexpr const char* kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"};

// The whole record for the shell: configuration, the page files and the window icon.
shell::Context build_shell_context(const shell::AssetSet& assets, shell::Icon window_icon);

}  // namespace pelmar
