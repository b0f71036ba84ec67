/*
 * Builds one picture of the engine's data and poll state and turns it into JSON text.
 * take_snapshot holds the data and poll locks while it walks the records once: each record is
 * counted under its device number and offered to bounded heaps that keep only keys. The kept keys
 * carry record indices, which become pointers into the store and then copies in the result. Those
 * indices and pointers hold good only under the data lock, so the copying ends before the
 * unlocking. snapshot_to_json reads just the finished Snapshot and needs no lock.
 */
#include "app/snapshot.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "app/app.hpp"
#include "app/json_out.hpp"
#include "app/record_order.hpp"
#include "core/base/text.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/timer_state.hpp"
#include "core/link/link.hpp"
#include "core/store/store_writer.hpp"

namespace pelmar {

namespace {

// The newest record is kept as a key and copied once at the end; newest has no meaning while
// hasNewest is false.
struct DeviceAgg {
  StatusCounts counts;
  bool hasNewest = false;
  RecentKey newest{};
};

void count(StatusCounts& c, RecordStatus status) {
  switch (status) {
    case RecordStatus::Local: ++c.local; break;
    case RecordStatus::Synced: ++c.synced; break;
    case RecordStatus::Skipped: ++c.skipped; break;
  }
}

// Keeps the first `n` keys in `before` order among those offered. The heap's top is the last
// of the kept ones, so a key that comes after it costs one comparison.
template <class Key, bool (*Before)(const Key&, const Key&)>
class FirstN {
 public:
  explicit FirstN(size_t n) : n_(n) { heap_.reserve(n); }
  // With n = 3 and keys ordered as plain numbers, offering 5, 2, 8 fills the heap with 8 on top.
  // Then 9 is dropped after one comparison, while 4 comes before 8 and takes its place, leaving 2,
  // 4 and 5 with 5 on top.
  void offer(const Key& key) {
    // An empty heap has no front() to compare with, so a limit of zero has to leave here.
    if (n_ == 0) return;
    if (heap_.size() < n_) {
      heap_.push_back(key);
      std::push_heap(heap_.begin(), heap_.end(), Before);
    } else if (Before(key, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), Before);
      heap_.back() = key;
      std::push_heap(heap_.begin(), heap_.end(), Before);
    }
  }
  // The kept records in store order.
  RecordRefs refs(const std::vector<Record>& records) const {
    // Heap order is not a sorted order, so the indices are sorted first. The result points into
    // `records` and is valid only until that vector changes.
    std::vector<uint32_t> indices;
    indices.reserve(heap_.size());
    for (const Key& k : heap_) indices.push_back(k.index);
    std::sort(indices.begin(), indices.end());
    RecordRefs out;
    out.reserve(indices.size());
    for (uint32_t i : indices) out.push_back(&records[i]);
    return out;
  }

 private:
  size_t n_;
  std::vector<Key> heap_;
};

// Counts per device number: timers are numbered from 1 to 99, so a table indexed by the
// number serves them; other numbers go to a map.
class DeviceAggs {
 public:
  DeviceAggs() { direct_.fill(-1); }
  // Finds or creates the entry for a device. The reference lasts only until the next call, since
  // adding an entry may move the whole vector.
  DeviceAgg& at(uint32_t device) {
    if (device < direct_.size()) {
      int32_t& slot = direct_[device];
      if (slot < 0) {
        slot = static_cast<int32_t>(aggs_.size());
        aggs_.emplace_back(device, DeviceAgg{});
      }
      return aggs_[static_cast<size_t>(slot)].second;
    }
    auto [it, inserted] = others_.try_emplace(device, aggs_.size());
    if (inserted) aggs_.emplace_back(device, DeviceAgg{});
    return aggs_[it->second].second;
  }
  const DeviceAgg* find(uint32_t device) const {
    if (device < direct_.size()) {
      const int32_t slot = direct_[device];
      return slot < 0 ? nullptr : &aggs_[static_cast<size_t>(slot)].second;
    }
    auto it = others_.find(device);
    return it == others_.end() ? nullptr : &aggs_[it->second].second;
  }
  const std::vector<std::pair<uint32_t, DeviceAgg>>& all() const { return aggs_; }

 private:
  // Covers numbers 0 to 255, with -1 for a number that has no entry yet. Like others_, it holds
  // positions in aggs_, not pointers, so growth of aggs_ leaves it valid.
  std::array<int32_t, 256> direct_;
  std::vector<std::pair<uint32_t, DeviceAgg>> aggs_;
  std::unordered_map<uint32_t, size_t> others_;
};

}  // namespace

ConfigView make_config_view(const Config& c, const std::string& defaultApiUrl) {
  ConfigView v;
  // Unset gives 9; a stored 0 becomes 1 and 150 becomes 99.
  v.maxDevices = std::clamp<uint32_t>(c.maxDevices.value_or(9), 1, 99);
  v.selectedPortPath = c.selectedPortPath;
  v.manualPort = c.manualPort;
  v.apiUrl = (c.apiUrl && !c.apiUrl->empty()) ? *c.apiUrl : defaultApiUrl;
  v.clubUUID = c.clubUUID;
  v.clubName = c.clubName;
  v.devicePin = c.devicePin;
  v.clubConfigured = c.clubUUID && !c.clubUUID->empty() && c.devicePin && !c.devicePin->empty();
  v.alwaysOnTop = c.alwaysOnTop;
  v.lastClockSync = c.lastClockSync;
  v.modemNetwork = c.modemNetwork;
  v.installId = c.installId;
  v.theme = theme_setting(window_theme(c.theme.value_or("")));
  return v;
}

Snapshot take_snapshot(Engine& engine, std::optional<uint32_t> openDevice, const std::string& defaultApiUrl) {
  Snapshot s;
  s.openDevice = openDevice;

  // Both locks stay held through the last read of data and poll, so that counts, records and poll
  // state belong to the same moment. Code that takes both must keep this order, or two threads
  // could each wait for the lock the other holds.
  std::unique_lock dataLock(engine.data_mu);
  std::unique_lock pollLock(engine.poll_mu);
  const EngineData& data = engine.data;
  const PollState& poll = engine.poll;
  const std::vector<Record>& records = data.records;

  // One pass over the store: counts per device, each device's newest record, and the first
  // records of both lists. It runs from the end, where the newest records usually are, so most
  // records are passed over after one comparison.
  DeviceAggs aggs;
  FirstN<RecentKey, recent_before> recent(kSnapshotRecent);
  FirstN<TimeKey, time_before> opened(kSnapshotDeviceRecords);
  uint64_t openedCount = 0;
  // The test reads i before the decrement, so the body sees size - 1 down to 0 and an empty store
  // skips it. A test of i >= 0 would not end the loop, as an unsigned index wraps round.
  for (size_t i = records.size(); i-- > 0;) {
    const Record& r = records[i];
    // The check also keeps i - 16 from wrapping. The second prefetch reaches the bytes from offset
    // 64 on, which the first need not bring in where a cache line has 64 bytes.
    if (i >= 16) {  // the pass is bound by memory: ask for the records ahead early
      __builtin_prefetch(&records[i - 16]);
      __builtin_prefetch(reinterpret_cast<const char*>(&records[i - 16]) + 64);
    }
    DeviceAgg& agg = aggs.at(r.deviceNum);
    count(agg.counts, r.status);
    const RecentKey key{r.acquired, r.recordNum, static_cast<uint32_t>(i)};
    // The flag lets a device's first record win whatever its key, because the zeroed key stands
    // for no record and must not be compared with.
    if (!agg.hasNewest || recent_before(key, agg.newest)) {
      agg.newest = key;
      agg.hasNewest = true;
    }
    recent.offer(key);
    if (openDevice && r.deviceNum == *openDevice) {
      // Counts every match, while the heap keeps at most kSnapshotDeviceRecords: 1200 matches give
      // a count of 1200 and 500 kept keys.
      ++openedCount;
      opened.offer({r.microseconds, static_cast<uint32_t>(i)});
    }
  }

  // Summed over the device numbers found in the records, so records of a timer absent from the
  // device table still count in the totals.
  for (const auto& [num, agg] : aggs.all()) {
    s.totals.local += agg.counts.local;
    s.totals.synced += agg.counts.synced;
    s.totals.skipped += agg.counts.skipped;
  }

  // Device views in table order, then by number.
  std::vector<DeviceView> views;
  views.reserve(data.devices.size());
  for (const Device& d : data.devices) {
    DeviceView v;
    static_cast<Device&>(v) = clone_device(d);
    if (auto h = poll.heard.find(d.deviceNum); h != poll.heard.end()) v.lastHeard = h->second;
    v.batteryMain = battery_warning_active(poll, d.deviceNum, false, *engine.clock);
    v.batteryAux = battery_warning_active(poll, d.deviceNum, true, *engine.clock);
    if (const DeviceAgg* agg = aggs.find(d.deviceNum)) {
      v.counts = agg->counts;
      if (agg->hasNewest) v.latest = records[agg->newest.index];
    }
    views.push_back(std::move(v));
  }
  sort_device_views(views);

  // The open device's records: how many there are, and the first 500 by time.
  if (openDevice) {
    s.deviceRecordCount = openedCount;
    RecordRefs refs = opened.refs(records);
    sort_by_device_time(refs);
    s.deviceRecords = take_records(std::move(refs), kSnapshotDeviceRecords);
  }

  // Whether an AT exchange holds the running session's modem.
  {
    // The shared pointer is copied under the session and link locks, and both are released before
    // the link is asked for its mode. The copy keeps the link alive even if the session drops it
    // meanwhile.
    std::shared_ptr<Link> link;
    {
      std::lock_guard sessionLock(engine.session_mu);
      if (engine.session) {
        std::lock_guard linkLock(engine.session->link_mu);
        link = engine.session->link;
      }
    }
    s.modemBusy = link && link->in_command_mode();
  }

  s.revision = engine.revision.load();
  s.now = engine.clock->now_ms();
  s.running = poll.running;
  s.startedAt = poll.startedAt;
  s.paused = poll.paused;
  s.port = poll.port;
  s.reconnecting = poll.reconnecting;

  std::unique_lock exchangeLock(engine.exchange_mu);
  s.probing = engine.exchange != nullptr;

  s.config = make_config_view(data.config, defaultApiUrl);

  {
    RecordRefs refs = recent.refs(records);
    sort_recent(refs);
    s.recent = take_records(std::move(refs), kSnapshotRecent);
  }

  s.upload = poll.upload;
  const std::string dir = data.dataDir.string();

  pollLock.unlock();
  dataLock.unlock();
  exchangeLock.unlock();

  // A path may hold bytes that are not valid UTF-8, which JSON text can't carry. The decoding
  // works on the local copy, so it can wait until the locks are free.
  s.dataDir = decode_utf8_lossy(dir);
  s.devices = std::move(views);
  return s;
}

namespace {

void append_counts(std::string& out, const StatusCounts& c) {
  out += "{\"local\":";
  append_json_uint(out, c.local);
  out += ",\"synced\":";
  append_json_uint(out, c.synced);
  out += ",\"skipped\":";
  append_json_uint(out, c.skipped);
  out += '}';
}

void append_records(std::string& out, const std::vector<Record>& records) {
  out += '[';
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    append_record_json(out, records[i]);
  }
  out += ']';
}

void append_config(std::string& out, const ConfigView& c) {
  out += "{\"maxDevices\":";
  append_json_uint(out, c.maxDevices);
  out += ",\"selectedPortPath\":";
  append_json_opt(out, c.selectedPortPath);
  out += ",\"manualPort\":";
  append_json_opt(out, c.manualPort);
  out += ",\"apiUrl\":";
  append_json_string(out, c.apiUrl);
  out += ",\"clubUUID\":";
  append_json_opt(out, c.clubUUID);
  out += ",\"clubName\":";
  append_json_opt(out, c.clubName);
  out += ",\"devicePin\":";
  append_json_opt(out, c.devicePin);
  out += ",\"clubConfigured\":";
  append_json_bool(out, c.clubConfigured);
  out += ",\"alwaysOnTop\":";
  append_json_bool(out, c.alwaysOnTop);
  out += ",\"lastClockSync\":";
  append_json_opt(out, c.lastClockSync);
  out += ",\"modemNetwork\":";
  append_json_opt(out, c.modemNetwork);
  out += ",\"installId\":";
  append_json_opt(out, c.installId);
  out += ",\"theme\":";
  append_json_string(out, c.theme);
  out += '}';
}

void append_device(std::string& out, const DeviceView& v) {
  // The device's stored form, left open for what the page adds.
  append_device_json(out, v);
  // Drops the closing brace so that more keys can follow in the same object: {"a":1} becomes
  // {"a":1,"lastHeard": and so on, and the last line closes it again. This relies on
  // append_device_json ending with that brace.
  out.pop_back();
  out += ",\"lastHeard\":";
  append_json_opt(out, v.lastHeard);
  out += ",\"batteryMain\":";
  append_json_bool(out, v.batteryMain);
  out += ",\"batteryAux\":";
  append_json_bool(out, v.batteryAux);
  out += ",\"counts\":";
  append_counts(out, v.counts);
  out += ",\"latest\":";
  if (v.latest) append_record_json(out, *v.latest); else out += "null";
  out += '}';
}

}  // namespace

std::string snapshot_to_json(const Snapshot& s) {
  std::string out;
  // An estimate that saves regrowing the string; a longer text still fits. Devices count twice,
  // since each can carry its latest record too. With 100 recent records, 500 device records and 10
  // devices it reserves 1024 + 260 * 620 = 162224 bytes.
  out.reserve(1024 + 260 * (s.recent.size() + s.deviceRecords.size() + s.devices.size() * 2));
  out += "{\"revision\":";
  append_json_uint(out, s.revision);
  out += ",\"now\":";
  append_json_int(out, s.now);
  out += ",\"running\":";
  append_json_bool(out, s.running);
  out += ",\"startedAt\":";
  append_json_opt(out, s.startedAt);
  out += ",\"paused\":";
  append_json_bool(out, s.paused);
  out += ",\"port\":";
  append_json_opt(out, s.port);
  out += ",\"reconnecting\":";
  append_json_bool(out, s.reconnecting);
  out += ",\"modemBusy\":";
  append_json_bool(out, s.modemBusy);
  out += ",\"probing\":";
  append_json_bool(out, s.probing);
  out += ",\"config\":";
  append_config(out, s.config);
  out += ",\"devices\":[";
  for (size_t i = 0; i < s.devices.size(); ++i) {
    if (i) out += ',';
    append_device(out, s.devices[i]);
  }
  out += "],\"totals\":";
  append_counts(out, s.totals);
  out += ",\"recent\":";
  append_records(out, s.recent);
  out += ",\"openDevice\":";
  append_json_opt(out, s.openDevice);
  out += ",\"deviceRecords\":";
  append_records(out, s.deviceRecords);
  out += ",\"deviceRecordCount\":";
  append_json_uint(out, s.deviceRecordCount);
  out += ",\"upload\":{\"lastOkAt\":";
  append_json_opt(out, s.upload.lastOkAt);
  out += ",\"lastError\":";
  append_json_opt(out, s.upload.lastError);
  out += ",\"lastErrorAt\":";
  append_json_opt(out, s.upload.lastErrorAt);
  out += ",\"retryAt\":";
  append_json_opt(out, s.upload.retryAt);
  out += "},\"dataDir\":";
  append_json_string(out, s.dataDir);
  out += '}';
  return out;
}

}  // namespace pelmar
