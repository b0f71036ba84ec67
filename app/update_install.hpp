// Installing an update over the program's own file, so that an interrupted install never leaves
// a broken program: the package goes to "{}.tmp" beside the target, is fsynced, gets the
// target's mode and is renamed over the target; then the directory is fsynced. And starting
// the installed program again.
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

}  // namespace pelmar
