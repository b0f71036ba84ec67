#include "core/store/store_writer.hpp"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/json_text.hpp"

namespace pelmar {

namespace {

// Writes into a buffer through a raw cursor: each value first makes room for its largest
// possible form, then writes without further checks. Serialising a day's records this way runs
// several times faster than appending piece by piece.
class Writer {
 public:
  explicit Writer(size_t hint) : cap_(std::max<size_t>(hint, 64)) {
    buf_ = static_cast<char*>(std::malloc(cap_));
    if (buf_ == nullptr) throw std::bad_alloc();
    p_ = buf_;
  }
  ~Writer() { std::free(buf_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void room(size_t n) {
    if (cap_ - size() >= n) return;
    size_t used = size();
    size_t cap = std::max(cap_ * 2, used + n);
    auto* grown = static_cast<char*>(std::realloc(buf_, cap));
    if (grown == nullptr) throw std::bad_alloc();
    buf_ = grown;
    cap_ = cap;
    p_ = buf_ + used;
  }

  // Unchecked writes: the caller made room.
  void put(char c) { *p_++ = c; }
  template <size_t N>
  void lit(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  template <class Int>
  void num(Int v) {
    p_ = std::to_chars(p_, p_ + 20, v).ptr;
  }
  void str(const std::string& v) { p_ = write_json_string(p_, v); }

  // Checked writes.
  template <class Int>
  void opt_num(const std::optional<Int>& v) {
    room(20);
    if (v) {
      num(*v);
    } else {
      lit("null");
    }
  }
  void opt_str(const std::optional<std::string>& v) {
    if (v) {
      room(json_string_bound(v->size()));
      str(*v);
    } else {
      room(4);
      lit("null");
    }
  }
  void flag(bool v) {
    room(5);
    if (v) {
      lit("true");
    } else {
      lit("false");
    }
  }
  template <size_t N>
  void key(const char (&s)[N]) {
    room(N);
    lit(s);
  }

  size_t size() const { return static_cast<size_t>(p_ - buf_); }
  std::string_view view() const { return {buf_, size()}; }
  std::string str() const { return std::string(view()); }

 private:
  size_t cap_;
  char* buf_;  // malloc'd and never zero-filled: filling 20 MB first costs as much as writing it
  char* p_;
};

void write_device(Writer& w, const Device& d) {
  w.key("{\"deviceNum\":");
  w.opt_num(std::optional<uint32_t>(d.deviceNum));
  w.key(",\"deviceID\":");
  w.opt_str(d.deviceID);
  w.key(",\"lastRecord\":");
  w.opt_num(d.lastRecord);
  w.key(",\"lastTime\":");
  w.opt_str(d.lastTime);
  w.key(",\"lastDay\":");
  w.opt_str(d.lastDay);
  w.key(",\"syncTime\":");
  w.opt_str(d.syncTime);
  w.key(",\"syncAt\":");
  w.opt_num(d.syncAt);
  w.key("}");
}

// The fixed part of a record: keys, punctuation, five numbers and the longest status.
constexpr size_t kRecordFixed = 160 + 5 * 20;

void write_record(Writer& w, const Record& r) {
  w.room(kRecordFixed + json_string_bound(r.chnlNum.size()) + json_string_bound(r.enteredBib.size()) +
         json_string_bound(r.recordType.size()));
  w.lit("{\"deviceNum\":");
  w.num(r.deviceNum);
  w.lit(",\"recordNum\":");
  w.num(r.recordNum);
  w.lit(",\"chnlNum\":");
  w.str(r.chnlNum);
  w.lit(",\"enteredBib\":");
  w.str(r.enteredBib);
  w.lit(",\"microseconds\":");
  w.num(r.microseconds);
  w.lit(",\"acquired\":");
  w.num(r.acquired);
  w.lit(",\"recordType\":");
  w.str(r.recordType);
  switch (r.status) {
    case RecordStatus::Local: w.lit(",\"status\":\"local\""); break;
    case RecordStatus::Synced: w.lit(",\"status\":\"synced\""); break;
    case RecordStatus::Skipped: w.lit(",\"status\":\"skipped\""); break;
  }
  if (r.syncTime) {
    w.lit(",\"syncTime\":");
    w.num(*r.syncTime);
  }
  w.put('}');
}

void write_config(Writer& w, const Config& c) {
  w.key("{\"maxDevices\":");
  w.opt_num(c.maxDevices);
  w.key(",\"selectedPortPath\":");
  w.opt_str(c.selectedPortPath);
  w.key(",\"manualPort\":");
  w.opt_str(c.manualPort);
  w.key(",\"apiUrl\":");
  w.opt_str(c.apiUrl);
  w.key(",\"clubUUID\":");
  w.opt_str(c.clubUUID);
  w.key(",\"clubName\":");
  w.opt_str(c.clubName);
  w.key(",\"devicePin\":");
  w.opt_str(c.devicePin);
  w.key(",\"installId\":");
  w.opt_str(c.installId);
  w.key(",\"alwaysOnTop\":");
  w.flag(c.alwaysOnTop);
  w.key(",\"lastClockSync\":");
  w.opt_num(c.lastClockSync);
  w.key(",\"modemNetwork\":");
  w.opt_num(c.modemNetwork);
  w.key(",\"wasRunning\":");
  w.flag(c.wasRunning);
  w.key(",\"theme\":");
  w.opt_str(c.theme);
  w.key("}");
}

void write_devices(Writer& w, const std::vector<Device>& devices) {
  w.key("[");
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) w.key(",");
    write_device(w, devices[i]);
  }
  w.key("]");
}

void write_records(Writer& w, const std::vector<Record>& records) {
  w.key("[");
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) w.key(",");
    write_record(w, records[i]);
  }
  w.key("]");
}

// Sets a held store's unreadable file aside so that its name can be written again. The note
// that says where it went is added to `texts`.
Status release_held(std::optional<HeldStore>& held, const std::filesystem::path& path, const char* name,
                    std::vector<std::string>& texts) {
  if (!held) return {};
  auto moved = move_aside(path, held->keptAs);
  if (!moved) {
    return fail(fmt::format("the unreadable {} could not be kept as {} first ({})", name, held->keptAs,
                            moved.error()));
  }
  if (*moved) texts.push_back(kept_aside_text(name, held->why, held->keptAs));
  held.reset();
  return {};
}

template <class Fill>
Status write_store(const std::filesystem::path& path, Fill fill, size_t hint) {
  Writer w(hint);
  fill(w);
  return write_file_atomically(path, w.view());
}

}  // namespace

std::string config_to_json(const Config& config) {
  Writer w(512);
  write_config(w, config);
  return w.str();
}

std::string devices_to_json(const std::vector<Device>& devices) {
  Writer w(2 + devices.size() * 200);
  write_devices(w, devices);
  return w.str();
}

std::string records_to_json(const std::vector<Record>& records) {
  Writer w(2 + records.size() * 200);
  write_records(w, records);
  return w.str();
}

void append_record_json(std::string& out, const Record& record) {
  Writer w(kRecordFixed);
  write_record(w, record);
  out += w.view();
}

void append_device_json(std::string& out, const Device& device) {
  Writer w(200);
  write_device(w, device);
  out += w.view();
}

Result<bool> move_aside(const std::filesystem::path& path, const std::string& keptAs) {
  if (::rename(path.c_str(), keptAs.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return fail(os_error_text(errno));
  }
  // Best effort: the file is safe under either name.
  (void)sync_directory(path.parent_path());
  return true;
}

std::string kept_aside_text(const char* name, const std::string& why, const std::string& keptAs) {
  return fmt::format("{} could not be read ({}). It was kept as {} and the app started without it.", name, why,
                     keptAs);
}

bool clear_device_progress(Device& d) {
  bool had = d.lastRecord || d.lastTime || d.lastDay;
  d.lastRecord.reset();
  d.lastTime.reset();
  d.lastDay.reset();
  return had;
}

bool clear_devices_progress(std::vector<Device>& devices) {
  bool had = false;
  for (Device& d : devices) had = clear_device_progress(d) || had;
  return had;
}

void save_settings(EngineData& data, Config config) {
  data.config = std::move(config);
  std::vector<std::string> notes;
  Status st = release_held(data.configHeld, data.dataDir / kConfigFile, kConfigFile, notes);
  for (std::string& n : notes) data.queuedErrors.push_back(std::move(n));
  if (st) st = write_store(data.dataDir / kConfigFile, [&](Writer& w) { write_config(w, data.config); }, 512);
  if (!st) data.queuedErrors.push_back(fmt::format("Couldn't save settings: {}", st.error()));
}

namespace {

// Before an unreadable records file is set aside, the devices on disk must not claim records
// that will no longer be there: they are written with their progress cleared first, so a crash
// at any point leaves timers that send their records again. (The devices file is not written
// otherwise while the records are held, and an unreadable one still in place claims nothing.)
Status release_held_records(EngineData& data, std::vector<std::string>& texts) {
  if (!data.recordsHeld) return {};
  if (data.recordsHeld->progressOnDisk && !data.devicesHeld) {
    std::vector<Device> cleared = data.devices;
    (void)clear_devices_progress(cleared);
    Status st = write_store(data.dataDir / kDevicesFile, [&](Writer& w) { write_devices(w, cleared); },
                            2 + cleared.size() * 200);
    if (!st) {
      return fail(fmt::format("the timers' progress could not be cleared before the unreadable {} is set aside ({})",
                              kRecordsFile, st.error()));
    }
    data.recordsHeld->progressOnDisk = false;
  }
  return release_held(data.recordsHeld, data.dataDir / kRecordsFile, kRecordsFile, texts);
}

}  // namespace

std::vector<std::string> save_devices_and_records(EngineData& data) {
  std::vector<std::string> texts;
  // Records go first: a timer's saved progress must never be ahead of its saved records, or
  // the records in between would never be asked for again.
  if (data.recordsDirty) {
    Status st = release_held_records(data, texts);
    if (st) {
      st = write_store(data.dataDir / kRecordsFile, [&](Writer& w) { write_records(w, data.records); },
                       2 + data.records.size() * 200);
    }
    if (st) {
      data.recordsDirty = false;
    } else {
      texts.push_back(fmt::format("Error writing {}: {}", kRecordsFile, st.error()));
    }
  }
  if (data.devicesDirty && !data.recordsDirty) {
    Status st = release_held(data.devicesHeld, data.dataDir / kDevicesFile, kDevicesFile, texts);
    if (st) {
      st = write_store(data.dataDir / kDevicesFile, [&](Writer& w) { write_devices(w, data.devices); },
                       2 + data.devices.size() * 200);
    }
    if (st) {
      data.devicesDirty = false;
    } else {
      texts.push_back(fmt::format("Error writing {}: {}", kDevicesFile, st.error()));
    }
  }
  return texts;
}

}  // namespace pelmar
