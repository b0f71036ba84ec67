#include "core/store/load.hpp"

#include "core/base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "core/base/json_text.hpp"
#include "core/store/store_parse.hpp"
#include "core/store/store_writer.hpp"

namespace pelmar {

namespace {

// mkdir -p with 0700 for every directory it creates: the settings hold the club's device PIN.
Status make_directories(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return fail(fmt::format("{}: {}", prefix.string(), os_error_text(err)));
  }
  return {};
}

enum class Found { Missing, Bytes, Unreadable };

struct FileBytes {
  Found found = Found::Missing;
  std::string bytes;
  std::string error;  // when Unreadable
};

std::string too_large_text() { return fmt::format("it is larger than {} GiB", kStoreSizeCap >> 30); }

// Reads a whole store. Anything but a regular file (a FIFO would block the start for good, a
// device could be endless) and anything past the size cap is refused without being read.
FileBytes read_file(const std::filesystem::path& path) {
  FileBytes out;
  auto refuse = [&](std::string why) {
    out.found = Found::Unreadable;
    out.error = std::move(why);
    return out;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return refuse(os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kStoreSizeCap) return refuse(too_large_text());
  // Non-blocking, in case something else was put under the name since it was looked at.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return refuse(os_error_text(errno));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse("it is not a regular file");
  }
  if (st.st_size > 0) out.bytes.reserve(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kStoreSizeCap));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return refuse(os_error_text(err));
    }
    if (out.bytes.size() + static_cast<size_t>(n) > kStoreSizeCap) {  // it grew while being read
      ::close(fd);
      out.bytes.clear();
      return refuse(too_large_text());
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.found = Found::Bytes;
  return out;
}

// What became of one store file.
template <class T>
struct Loaded {
  T value{};
  bool rejected = false;
  std::string why;  // the reader's description, when rejected
};

template <class T, class Parse>
Loaded<T> load_one(const std::filesystem::path& path, Parse parse) {
  Loaded<T> out;
  FileBytes file = read_file(path);
  if (file.found == Found::Missing) return out;
  if (file.found == Found::Unreadable) {
    out.rejected = true;
    out.why = std::move(file.error);
    return out;
  }
  auto parsed = parse(file.bytes);
  if (!parsed) {
    out.rejected = true;
    out.why = std::move(parsed.error());
    return out;
  }
  out.value = std::move(*parsed);
  return out;
}

// The name a rejected store is kept under: "{}.unreadable-{}".
std::string kept_aside_name(const std::filesystem::path& path, const Clock& clock) {
  return fmt::format("{}.unreadable-{}", path.string(), clock.now_ms());
}

// Sets a rejected store aside under its kept-aside name and returns the problem text. When the
// rename fails the store is held: it stays under its own name until a later save can set it
// aside.
std::string set_aside(const std::filesystem::path& dir, const char* name, const std::string& why, const Clock& clock,
                      std::optional<HeldStore>& held) {
  std::filesystem::path path = dir / name;
  std::string kept = kept_aside_name(path, clock);
  auto moved = move_aside(path, kept);
  if (!moved) {
    held = HeldStore{kept, why};
    return fmt::format(
        "{} could not be read ({}). It could not be kept as {} yet ({}): the app started without it and will set it "
        "aside before it saves {} again.",
        name, why, kept, moved.error(), name);
  }
  return kept_aside_text(name, why, kept);
}

// The data directory holds the club's PIN and decides what the program reads back: it must be
// the user's own, and nobody else may write in it.
Status check_data_directory(const std::filesystem::path& dir) {
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) return fail(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
  const uid_t me = ::geteuid();
  if (st.st_uid != me || link.st_uid != me) {
    return fail(fmt::format(
        "The data folder {} belongs to another user, so the app does not use it. Remove it or give it back to this "
        "user, then start the app again.",
        dir.string()));
  }
  return {};
}

// A data directory that others may write in is made private. When the file system does not
// allow that, the start goes on and the problem is reported.
std::optional<std::string> narrow_data_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  if (::chmod(dir.c_str(), 0700) == 0) return std::nullopt;
  return fmt::format("The data folder {} can be changed by other users and could not be made private ({}).",
                     dir.string(), os_error_text(errno));
}

Result<std::string> new_install_id() {
  if (sodium_init() < 0) return fail("the system's random source could not be used to make an installation id");
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0xF]);
  }
  return id;
}

}  // namespace

Result<EngineData> load_state(const std::filesystem::path& dataDir, const Clock& clock) {
  if (Status st = make_directories(dataDir); !st) return fail(st.error());
  if (Status st = check_data_directory(dataDir); !st) return fail(st.error());

  EngineData data;
  data.dataDir = dataDir;
  std::vector<std::string> problems;
  if (auto problem = narrow_data_directory(dataDir)) problems.push_back(std::move(*problem));

  auto devices = load_one<std::vector<Device>>(dataDir / kDevicesFile, parse_devices);
  if (devices.rejected) problems.push_back(set_aside(dataDir, kDevicesFile, devices.why, clock, data.devicesHeld));
  data.devices = std::move(devices.value);

  auto records = load_one<std::vector<Record>>(dataDir / kRecordsFile, parse_records);
  if (records.rejected) {
    // Without their records the timers must send them again: a device's progress would
    // otherwise skip every record the rejected file held. The cleared progress is written
    // before the file is moved, so a crash in between cannot leave progress without records.
    // When that write fails the file stays where it is, held: every save tries again to clear
    // the progress and set it aside, and only then writes the records of this run.
    bool hadProgress = clear_devices_progress(data.devices);
    std::string writeError;
    if (hadProgress) {
      data.devicesDirty = true;
      if (!data.devicesHeld) {
        Status st = write_file_atomically(dataDir / kDevicesFile, devices_to_json(data.devices));
        if (st) {
          data.devicesDirty = false;
        } else {
          writeError = fmt::format("Error writing {}: {}", kDevicesFile, st.error());
        }
      }
    }
    if (writeError.empty()) {
      problems.push_back(set_aside(dataDir, kRecordsFile, records.why, clock, data.recordsHeld));
    } else {
      data.recordsHeld = HeldStore{kept_aside_name(dataDir / kRecordsFile, clock), records.why, true};
      problems.push_back(fmt::format(
          "{} could not be read ({}). It was left as it is because the timers' progress could not be cleared "
          "first: the app started without it and will set it aside before it saves {} again.",
          kRecordsFile, records.why, kRecordsFile));
      problems.push_back(std::move(writeError));
    }
  }
  data.records = std::move(records.value);

  auto config = load_one<Config>(dataDir / kConfigFile, parse_config);
  if (config.rejected) {
    problems.push_back(set_aside(dataDir, kConfigFile, config.why, clock, data.configHeld));
    config.value = Config{};
  }

  // A held store is saved at the next wake-up of the save thread, which sets it aside first.
  if (data.devicesHeld) data.devicesDirty = true;
  if (data.recordsHeld) data.recordsDirty = true;

  data.keys.reserve(data.records.size());
  for (const Record& r : data.records) data.keys.insert(key_of(r));

  if (!config.value.installId) {
    auto id = new_install_id();
    if (!id) return fail(id.error());
    config.value.installId = std::move(*id);
  }

  data.queuedErrors = std::move(problems);
  if (data.configHeld) {
    data.config = std::move(config.value);
  } else {
    save_settings(data, std::move(config.value));
  }
  return data;
}

}  // namespace pelmar
