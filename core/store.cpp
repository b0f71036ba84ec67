/*
 * Turns the config, device and record structs into compact JSON and replaces their files on disk
 * through a temporary file and a rename. The append helpers build one growing string, which
 * write_file_atomically then writes, syncs and renames into place. The two save functions work on
 * one shared EngineData: held flags keep a file from being overwritten, and dirty flags are
 * cleared only after a successful write. Keys come out in the same order as the parser's key
 * tables, which lets a reload match each key at the first try.
 */
#include "core/store.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/json_text.hpp"

namespace pelmar {

namespace {

// Appends the key and its colon; keys are plain ASCII written as they stand.
void key(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.append("\":", 2);
}

// The buffer is wide enough for 64-bit integers: the longest, -9223372036854775808, takes 20
// characters. That is why the error code can be dropped. to_chars adds no terminating zero, so the
// length comes from the end pointer.
template <class Int>
void number(std::string& out, Int value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, static_cast<size_t>(end - buf));
}

void text(std::string& out, const std::string& value) { append_json_string(out, value); }

// An absent value becomes a bare null, which the parser's optional readers turn back into an empty
// optional. An empty string stays distinct from it.
void opt_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out.append("null");
  }
}

template <class Int>
void opt_number(std::string& out, const std::optional<Int>& value) {
  if (value) {
    number(out, *value);
  } else {
    out.append("null");
  }
}

void flag(std::string& out, bool value) { out.append(value ? "true" : "false"); }

// Every key is written even when its value is absent, unlike append_record, which leaves out an
// absent syncTime.
void append_device(std::string& out, const Device& d) {
  out.push_back('{');
  key(out, "deviceNum");
  number(out, d.deviceNum);
  out.push_back(',');
  key(out, "deviceID");
  opt_text(out, d.deviceID);
  out.push_back(',');
  key(out, "lastRecord");
  opt_number(out, d.lastRecord);
  out.push_back(',');
  key(out, "lastTime");
  opt_text(out, d.lastTime);
  out.push_back(',');
  key(out, "lastDay");
  opt_text(out, d.lastDay);
  out.push_back(',');
  key(out, "syncTime");
  opt_text(out, d.syncTime);
  out.push_back(',');
  key(out, "syncAt");
  opt_number(out, d.syncAt);
  out.push_back('}');
}

// Key, comma and colon are joined into one literal per member, so a long record list needs fewer
// appends. The names must match kRecordKeys exactly, because the parser refuses a record that
// lacks one of the first eight.
void append_record(std::string& out, const Record& r) {
  out.append("{\"deviceNum\":");
  number(out, r.deviceNum);
  out.append(",\"recordNum\":");
  number(out, r.recordNum);
  out.append(",\"chnlNum\":");
  text(out, r.chnlNum);
  out.append(",\"enteredBib\":");
  text(out, r.enteredBib);
  out.append(",\"microseconds\":");
  number(out, r.microseconds);
  out.append(",\"acquired\":");
  number(out, r.acquired);
  out.append(",\"recordType\":");
  text(out, r.recordType);
  out.append(",\"status\":\"");
  // The name goes between the quotes without escaping, so it has to be plain text, and one of the
  // three words read_record accepts, or the file would be rejected at the next start.
  out.append(status_name(r.status));
  out.push_back('"');
  if (r.syncTime) {
    out.append(",\"syncTime\":");
    number(out, *r.syncTime);
  }
  out.push_back('}');
}

// write may take only part of the bytes, so the loop moves on by what was accepted: with 10 bytes
// and a first result of 6, the next call gets the remaining 4. A call interrupted by a signal is
// repeated; other errors end the loop with a partly written file, which is why callers write to a
// temporary name.
Status write_all(int fd, const std::string& bytes) {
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
  // A bare file name has an empty parent path, which stands for the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int rc = ::fsync(fd);
  // errno is kept before close, which could overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error_text(err));
  return {};
}

}  // namespace

std::string config_to_json(const Config& c) {
  std::string out;
  out.reserve(512);
  out.push_back('{');
  key(out, "maxDevices");
  opt_number(out, c.maxDevices);
  out.push_back(',');
  key(out, "selectedPortPath");
  opt_text(out, c.selectedPortPath);
  out.push_back(',');
  key(out, "manualPort");
  opt_text(out, c.manualPort);
  out.push_back(',');
  key(out, "apiUrl");
  opt_text(out, c.apiUrl);
  out.push_back(',');
  key(out, "clubUUID");
  opt_text(out, c.clubUUID);
  out.push_back(',');
  key(out, "clubName");
  opt_text(out, c.clubName);
  out.push_back(',');
  key(out, "devicePin");
  opt_text(out, c.devicePin);
  out.push_back(',');
  key(out, "installId");
  opt_text(out, c.installId);
  out.push_back(',');
  key(out, "alwaysOnTop");
  flag(out, c.alwaysOnTop);
  out.push_back(',');
  key(out, "lastClockSync");
  opt_number(out, c.lastClockSync);
  out.push_back(',');
  key(out, "modemNetwork");
  opt_number(out, c.modemNetwork);
  out.push_back(',');
  key(out, "wasRunning");
  flag(out, c.wasRunning);
  out.push_back(',');
  key(out, "theme");
  opt_text(out, c.theme);
  out.push_back('}');
  return out;
}

std::string devices_to_json(const std::vector<Device>& devices) {
  std::string out;
  out.reserve(2 + devices.size() * 160);
  out.push_back('[');
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_device(out, devices[i]);
  }
  out.push_back(']');
  return out;
}

std::string records_to_json(const std::vector<Record>& records) {
  std::string out;
  out.reserve(2 + records.size() * 200);
  out.push_back('[');
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_record(out, records[i]);
  }
  out.push_back(']');
  return out;
}

// Steps run in a fixed order: write, sync, close, rename, sync the directory. Renaming before the
// data is synced could leave an empty or partial file under the real name after a power cut. A
// failure up to and including the rename leaves the old file in place; the temporary file may stay
// behind and is truncated by the next save. Its name depends only on the path, so saves of one
// path must not overlap.
Status write_file_atomically(const std::filesystem::path& path, const std::string& bytes) {
  std::string tmp = fmt::format("{}.tmp", path.string());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  // A temporary file left by an older run may carry wider bits; the settings hold the club's PIN.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  if (Status st = write_all(fd, bytes); !st) {
    ::close(fd);
    return st;
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  // Some file systems report a late write error only here, so the result is checked before the
  // rename.
  if (::close(fd) != 0) return fail(os_error_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
  // Without this a power cut could undo the rename after we reported the save as done.
  return sync_directory(path.parent_path());
}

// The new config takes effect in memory even when it can't be written. Problems are queued in
// queuedErrors, not returned, so the caller sees no failure directly.
void save_settings(EngineData& data, Config config) {
  data.config = std::move(config);
  if (data.configHeld) {
    data.queuedErrors.push_back(
        fmt::format("Couldn't save settings: {} could not be set aside at start-up and is left as it is", kConfigFile));
    return;
  }
  Status st = write_file_atomically(data.dataDir / kConfigFile, config_to_json(data.config));
  if (!st) data.queuedErrors.push_back(fmt::format("Couldn't save settings: {}", st.error()));
}

// Returns one text per failed write and an empty list when nothing failed. A failed or held store
// keeps its dirty flag, so a later call tries again.
std::vector<std::string> save_devices_and_records(EngineData& data) {
  std::vector<std::string> errors;
  // Records go first: a timer's saved progress must never be ahead of its saved records, or
  // the records in between would never be asked for again.
  if (data.recordsDirty && !data.recordsHeld) {
    Status st = write_file_atomically(data.dataDir / kRecordsFile, records_to_json(data.records));
    if (st) {
      data.recordsDirty = false;
    } else {
      errors.push_back(fmt::format("Error writing {}: {}", kRecordsFile, st.error()));
    }
  }
  // The recordsDirty test is read after the attempt above, so a failed or held records write also
  // holds back the devices. If records up to 50 can't be saved, a lastRecord of 50 does not reach
  // the disk either.
  if (data.devicesDirty && !data.recordsDirty && !data.devicesHeld) {
    Status st = write_file_atomically(data.dataDir / kDevicesFile, devices_to_json(data.devices));
    if (st) {
      data.devicesDirty = false;
    } else {
      errors.push_back(fmt::format("Error writing {}: {}", kDevicesFile, st.error()));
    }
  }
  return errors;
}

}  // namespace pelmar
