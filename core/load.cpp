#include "core/load.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "core/json_text.hpp"
#include "core/store.hpp"
#include "core/store_parse.hpp"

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

FileBytes read_file(const std::filesystem::path& path) {
  FileBytes out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    out.found = Found::Unreadable;
    out.error = os_error_text(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      out.found = Found::Unreadable;
      out.error = os_error_text(errno);
      ::close(fd);
      return out;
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

// Renames a rejected store to "{}.unreadable-{}" and returns the problem text. `held` tells
// whether the rename failed, in which case the original must not be written over in this run.
std::string set_aside(const std::filesystem::path& dir, const char* name, const std::string& why, const Clock& clock,
                      bool& held) {
  std::filesystem::path path = dir / name;
  std::string kept = fmt::format("{}.unreadable-{}", path.string(), clock.now_ms());
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    held = true;
    return fmt::format(
        "{} could not be read ({}). It could not be kept as {} ({}), so the app started without it and will not "
        "save over it until the next start.",
        name, why, kept, os_error_text(errno));
  }
  held = false;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  return fmt::format("{} could not be read ({}). It was kept as {} and the app started without it.", name, why, kept);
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

  EngineData data;
  data.dataDir = dataDir;
  std::vector<std::string> problems;

  auto devices = load_one<std::vector<Device>>(dataDir / kDevicesFile, parse_devices);
  if (devices.rejected) problems.push_back(set_aside(dataDir, kDevicesFile, devices.why, clock, data.devicesHeld));
  data.devices = std::move(devices.value);

  auto records = load_one<std::vector<Record>>(dataDir / kRecordsFile, parse_records);
  if (records.rejected) {
    // Without their records the timers must send them again: a device's progress would
    // otherwise skip every record the rejected file held. The cleared progress is written
    // before the file is moved, so a crash in between cannot leave progress without records.
    // When that write fails the file stays where it is and is not written over in this run:
    // the next start finds it again and clears the progress then.
    bool hadProgress = false;
    for (Device& d : data.devices) {
      hadProgress = hadProgress || d.lastRecord || d.lastTime || d.lastDay;
      d.lastRecord.reset();
      d.lastTime.reset();
      d.lastDay.reset();
    }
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
      data.recordsHeld = true;
      problems.push_back(fmt::format(
          "{} could not be read ({}). It was left as it is because the timers' progress could not be cleared "
          "first, so the app started without it and will not save over it until the next start.",
          kRecordsFile, records.why));
      problems.push_back(std::move(writeError));
    }
  }
  data.records = std::move(records.value);

  auto config = load_one<Config>(dataDir / kConfigFile, parse_config);
  if (config.rejected) {
    problems.push_back(set_aside(dataDir, kConfigFile, config.why, clock, data.configHeld));
    config.value = Config{};
  }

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
