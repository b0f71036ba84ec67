#include "app/snapshot.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "app/json_out.hpp"
#include "core/devices.hpp"
#include "core/link.hpp"
#include "core/text.hpp"
#include "core/views.hpp"

namespace pelmar {

namespace {

// Sort keys of one record, in the order of the newest-first list: `acquired` descending, then
// `recordNum` descending, then store order. The store index makes the order total, so picking
// the first n with a selection gives exactly the first n of the stable sort.
struct RecentKey {
  int64_t acquired;
  uint32_t recordNum;
  uint32_t index;
};

inline bool recent_before(const RecentKey& a, const RecentKey& b) {
  if (a.acquired != b.acquired) return a.acquired > b.acquired;
  if (a.recordNum != b.recordNum) return a.recordNum > b.recordNum;
  return a.index < b.index;
}

// The open device's list: `microseconds` descending, then store order.
struct TimeKey {
  int64_t microseconds;
  uint32_t index;
};

inline bool time_before(const TimeKey& a, const TimeKey& b) {
  if (a.microseconds != b.microseconds) return a.microseconds > b.microseconds;
  return a.index < b.index;
}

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

// The store indices of the first `n` keys in `before` order, ascending (store order). The keys
// are reordered.
template <class Key, class Before>
std::vector<uint32_t> first_in_store_order(std::vector<Key>& keys, size_t n, Before before) {
  if (keys.size() > n) {
    if (n == 0) return {};
    std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n - 1), keys.end(), before);
    keys.resize(n);
  }
  std::vector<uint32_t> indices;
  indices.reserve(keys.size());
  for (const auto& k : keys) indices.push_back(k.index);
  std::sort(indices.begin(), indices.end());
  return indices;
}

// Per-thread scratch space: the key lists are as long as the record store, and reusing them
// keeps large allocations out of the locked section.
thread_local std::vector<RecentKey> t_recent_keys;
thread_local std::vector<TimeKey> t_time_keys;

}  // namespace

ConfigView make_config_view(const Config& c, const std::string& defaultApiUrl) {
  ConfigView v;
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
  if (c.theme && *c.theme == "light") {
    v.theme = "light";
  } else if (c.theme && *c.theme == "system") {
    v.theme = "system";
  } else {
    v.theme = "dark";
  }
  return v;
}

Snapshot take_snapshot(Engine& engine, std::optional<uint32_t> openDevice, const std::string& defaultApiUrl) {
  Snapshot s;
  s.openDevice = openDevice;

  auto& recentKeys = t_recent_keys;
  auto& timeKeys = t_time_keys;
  recentKeys.clear();
  timeKeys.clear();

  std::unique_lock dataLock(engine.data_mu);
  std::unique_lock pollLock(engine.poll_mu);
  const EngineData& data = engine.data;
  const PollState& poll = engine.poll;
  const std::vector<Record>& records = data.records;

  // One pass over the store: counts per device, each device's newest record, the keys of the
  // newest-first list and of the open device's list.
  std::vector<std::pair<uint32_t, DeviceAgg>> aggs;
  std::unordered_map<uint32_t, size_t> aggIndex;
  size_t last = SIZE_MAX;
  uint32_t lastDevice = 0;
  recentKeys.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (last == SIZE_MAX || lastDevice != r.deviceNum) {
      auto [it, inserted] = aggIndex.try_emplace(r.deviceNum, aggs.size());
      if (inserted) aggs.emplace_back(r.deviceNum, DeviceAgg{});
      last = it->second;
      lastDevice = r.deviceNum;
    }
    DeviceAgg& agg = aggs[last].second;
    count(agg.counts, r.status);
    const RecentKey key{r.acquired, r.recordNum, static_cast<uint32_t>(i)};
    if (!agg.hasNewest || recent_before(key, agg.newest)) {
      agg.newest = key;
      agg.hasNewest = true;
    }
    recentKeys.push_back(key);
    if (openDevice && r.deviceNum == *openDevice) timeKeys.push_back({r.microseconds, static_cast<uint32_t>(i)});
  }

  for (const auto& [num, agg] : aggs) {
    s.totals.local += agg.counts.local;
    s.totals.synced += agg.counts.synced;
    s.totals.skipped += agg.counts.skipped;
  }

  // Device views in table order, then by number.
  std::vector<DeviceView> views;
  views.reserve(data.devices.size());
  for (const Device& d : data.devices) {
    Device copy = clone_device(d);
    DeviceView v;
    v.deviceNum = copy.deviceNum;
    v.deviceID = std::move(copy.deviceID);
    v.lastRecord = copy.lastRecord;
    v.lastTime = std::move(copy.lastTime);
    v.lastDay = std::move(copy.lastDay);
    v.syncTime = std::move(copy.syncTime);
    v.syncAt = copy.syncAt;
    if (auto h = poll.heard.find(d.deviceNum); h != poll.heard.end()) v.lastHeard = h->second;
    v.batteryMain = battery_warning_active(poll, d.deviceNum, false, *engine.clock);
    v.batteryAux = battery_warning_active(poll, d.deviceNum, true, *engine.clock);
    if (auto a = aggIndex.find(d.deviceNum); a != aggIndex.end()) {
      const DeviceAgg& agg = aggs[a->second].second;
      v.counts = agg.counts;
      if (agg.hasNewest) v.latest = records[agg.newest.index];
    }
    views.push_back(std::move(v));
  }
  sort_device_views(views);

  // The open device's records: how many there are, and the first 500 by time.
  if (openDevice) {
    s.deviceRecordCount = timeKeys.size();
    auto picked = first_in_store_order(timeKeys, kSnapshotDeviceRecords, time_before);
    std::vector<const Record*> refs;
    refs.reserve(picked.size());
    for (uint32_t i : picked) refs.push_back(&records[i]);
    sort_by_device_time(refs);
    s.deviceRecords = take_records(std::move(refs), kSnapshotDeviceRecords);
  }

  // Whether an AT exchange holds the running session's modem.
  {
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
    auto picked = first_in_store_order(recentKeys, kSnapshotRecent, recent_before);
    std::vector<const Record*> refs;
    refs.reserve(picked.size());
    for (uint32_t i : picked) refs.push_back(&records[i]);
    sort_recent(refs);
    s.recent = take_records(std::move(refs), kSnapshotRecent);
  }

  s.upload = poll.upload;
  const std::string dir = data.dataDir.string();

  pollLock.unlock();
  dataLock.unlock();
  exchangeLock.unlock();

  s.dataDir = decode_utf8_lossy(dir);
  s.devices = std::move(views);
  if (recentKeys.capacity() > (size_t{1} << 22)) std::vector<RecentKey>().swap(recentKeys);
  if (timeKeys.capacity() > (size_t{1} << 22)) std::vector<TimeKey>().swap(timeKeys);
  return s;
}

void append_record_json(std::string& out, const Record& r) {
  out += "{\"deviceNum\":";
  append_json_uint(out, r.deviceNum);
  out += ",\"recordNum\":";
  append_json_uint(out, r.recordNum);
  out += ",\"chnlNum\":";
  append_json_string(out, r.chnlNum);
  out += ",\"enteredBib\":";
  append_json_string(out, r.enteredBib);
  out += ",\"microseconds\":";
  append_json_int(out, r.microseconds);
  out += ",\"acquired\":";
  append_json_int(out, r.acquired);
  out += ",\"recordType\":";
  append_json_string(out, r.recordType);
  out += ",\"status\":\"";
  out += status_name(r.status);
  out += '"';
  if (r.syncTime) {
    out += ",\"syncTime\":";
    append_json_int(out, *r.syncTime);
  }
  out += '}';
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

void append_device(std::string& out, const DeviceView& d) {
  const DeviceView& v = d;
  out += "{\"deviceNum\":";
  append_json_uint(out, d.deviceNum);
  out += ",\"deviceID\":";
  append_json_opt(out, d.deviceID);
  out += ",\"lastRecord\":";
  append_json_opt(out, d.lastRecord);
  out += ",\"lastTime\":";
  append_json_opt(out, d.lastTime);
  out += ",\"lastDay\":";
  append_json_opt(out, d.lastDay);
  out += ",\"syncTime\":";
  append_json_opt(out, d.syncTime);
  out += ",\"syncAt\":";
  append_json_opt(out, d.syncAt);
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
