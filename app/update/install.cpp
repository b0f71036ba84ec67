/*
 * Replaces the running program's file with a downloaded package by way of a temporary file and a
 * rename. install_package writes whatever bytes it is given, so verify_update has to come first,
 * as it does in install_pending_update_at_exit. install_mu covers the whole replacement, while
 * state.update.mu is held only to take the pending update out.
 */
#include "app/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/update/package_check.hpp"
#include "app/update/signature.hpp"
#include "core/base/files.hpp"
#include "core/base/json_text.hpp"

namespace pelmar {

namespace {

constexpr size_t kChunk = size_t{1} << 20;

// One install at a time: the operator's and the one at exit share the temporary file's name.
std::mutex install_mu;

}  // namespace

Result<std::filesystem::path> resolve_program_path() {
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("couldn't find this program's file: {}", ec.message()));
  auto real = std::filesystem::canonical(link, ec);
  if (ec) return fail(fmt::format("couldn't find this program's file: {}", ec.message()));
  return real;
}

Status install_package(std::span<const uint8_t> bytes, const std::filesystem::path& target, const ChunkWriter& write) {
  if (target.empty()) return fail("couldn't install the update: this program's file is unknown");
  std::lock_guard lock(install_mu);
  // Follows links, and supplies the mode that the new file gets later.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return fail(fmt::format("couldn't install the update over {}: {}", target.string(), os_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("couldn't install the update: {} is not a file", target.string()));

  const std::string tmp = fmt::format("{}.tmp", target.string());
  const auto failed = [&](int err) {
    return fail(fmt::format("couldn't write {}: {}", tmp, os_error_text(err)));
  };
  // A file left by an interrupted install is stale; anything else there stops the install.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) return failed(errno);
  // O_EXCL makes the open fail if the name still exists, for example as a directory that unlink
  // left in place. Mode 0600 keeps the half-written file to its owner.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  // Callers format the message before the call, so the close and unlink here can't change the
  // errno it reports.
  const auto abandon = [&](std::string text) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(text));
  };

  const char* data = reinterpret_cast<const char*>(bytes.data());
  for (size_t done = 0; done < bytes.size();) {
    // A package of 2.5 MiB goes out as pieces of 1, 1 and 0.5 MiB.
    const size_t n = std::min(kChunk, bytes.size() - done);
    const std::string_view chunk(data + done, n);
    Status w = write ? write(fd, chunk) : write_all(fd, chunk);
    if (!w) return abandon(fmt::format("couldn't write {}: {}", tmp, w.error()));
    done += n;
  }
  // The data must be on disk before the rename; otherwise a power cut could leave the program's
  // name on an incomplete file.
  if (::fsync(fd) != 0) return abandon(fmt::format("couldn't write {}: {}", tmp, os_error_text(errno)));
  // Set explicitly because open was given 0600. The mask drops the file type bits: 0100755 becomes
  // 0755.
  if (::fchmod(fd, st.st_mode & 07777) != 0) {
    return abandon(fmt::format("couldn't write {}: {}", tmp, os_error_text(errno)));
  }
  const int closed = ::close(fd);
  // Marks the descriptor as closed whatever close returned, so that abandon doesn't close a number
  // that another thread may have been given since.
  fd = -1;
  if (closed != 0) return abandon(fmt::format("couldn't write {}: {}", tmp, os_error_text(errno)));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return abandon(fmt::format("couldn't replace {}: {}", target.string(), os_error_text(errno)));
  }
  // The new program is in place; without this a power cut could still bring the old one back.
  if (auto r = sync_directory(target.parent_path()); !r) {
    return fail(fmt::format("installed over {}, but couldn't sync its folder: {}", target.string(), r.error()));
  }
  return {};
}

Status verify_update(const AppState& state, const PendingUpdate& update) {
  // Comes first because the lines below read through state.updater.
  if (!state.updater) return fail("this program installs no updates");
  if (state.updater->program.empty()) return fail("couldn't install the update: this program's file is unknown");
  auto key = read_update_key(state.updater->pubkey);
  if (!key) return fail(key.error());
  return verify_update_package(*key, update.bytes, update.signature, update.version,
                               state.updater->currentVersion);
}

bool install_pending_update_at_exit(AppState& state) {
  std::optional<PendingUpdate> pending;
  {
    std::lock_guard lock(state.update.mu);
    // Taking the update out under the lock means a second call finds nothing and returns false.
    pending.swap(state.update.pending);
  }
  if (!pending) return false;
  try {
    // The install runs only if verification succeeds. An exception from either ends as false and
    // does not reach the exit path.
    return verify_update(state, *pending) && install_package(pending->bytes, state.updater->program);
  } catch (...) {
    return false;
  }
}

}  // namespace pelmar
