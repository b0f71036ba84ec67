// Installing an update, and the checks that guard it: the two ways a downloaded update gets
// installed (on the operator's request, the command install_update, and when the program exits)
// both verify it first. The install goes over the program's own file so that an interrupted
// install never leaves a broken program: the package goes to "{}.tmp" beside the target, is
// fsynced, gets the target's mode and is renamed over the target; then the directory is fsynced.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace pelmar {

// This program's own file: /proc/self/exe with every link resolved. Resolve it at start: once
// the file is replaced, the link names a deleted file.
Result<std::filesystem::path> resolve_program_path();

// Writes one piece of the package to the descriptor (a seam: tests make it fail mid-way).
using ChunkWriter = std::function<Status(int fd, std::string_view chunk)>;

// Replaces `target` with the bytes. On failure the target is untouched and the temporary file
// is removed.
Status install_package(std::span<const uint8_t> bytes, const std::filesystem::path& target,
                       const ChunkWriter& write = nullptr);

struct AppState;
struct PendingUpdate;

// Whether the update may be installed: it must pass the download's checks again (signature,
// signed platform and version, newer than this program, an x86-64 program) and this program's
// file must be known. Both installs check it once: the one on request before the
// engine is shut down, the one at exit before it writes.
Status verify_update(const AppState& state, const PendingUpdate& update);

// For the exit handler, after the engine is shut down: takes the pending update out and, when
// it verifies, installs it. Failures are dropped without a message; nothing restarts. Returns
// whether an update was installed.
bool install_pending_update_at_exit(AppState& state);

}  // namespace pelmar
