// Writing files so that a crash or a power cut leaves either the old file or the new one.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/result.hpp"

namespace pelmar {

// Writes all the bytes to the descriptor, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);
// fsyncs the directory, so that a rename inside it survives a power cut. A file system that
// cannot sync directories (EINVAL, ENOTSUP) is not a failure: the rename itself has happened.
Status sync_directory(const std::filesystem::path& dir);

// Writes bytes to path + ".tmp" (made afresh, mode 0600, never through a link), fsyncs, renames
// over path, fsyncs the directory (where the file system can).
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pelmar
