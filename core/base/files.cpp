#include "core/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/base/json_text.hpp"

namespace pelmar {

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some shared and network file systems cannot sync a directory at all; the rename has
  // happened there all the same, so the file was replaced.
  if (rc != 0 && err != EINVAL && err != ENOTSUP && err != EOPNOTSUPP) return fail(os_error_text(err));
  return {};
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::string tmp = fmt::format("{}.tmp", path.string());
  // Whatever stands under the temporary name (a file left by an earlier attempt, or a link that
  // someone planted) is removed rather than opened: the file is always made afresh, private
  // (the settings hold the club's PIN), and never through a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  if (Status st = write_all(fd, bytes); !st) {
    ::close(fd);
    return st;
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
  // Without this a power cut could undo the rename after we reported the save as done.
  return sync_directory(path.parent_path());
}

}  // namespace pelmar
