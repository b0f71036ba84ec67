// The page's whole view of the core in one reply, made afresh for every call: copied out of the
// engine under its locks, then written as compact JSON after the locks are released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/types.hpp"
#include "core/engine/engine.hpp"

namespace pelmar {

inline constexpr size_t kSnapshotRecent = 100;
inline constexpr size_t kSnapshotDeviceRecords = 500;

struct StatusCounts {
  uint64_t local = 0;
  uint64_t synced = 0;
  uint64_t skipped = 0;
  bool operator==(const StatusCounts&) const = default;
};

// The settings as the page sees them, with their defaults and clamps.
struct ConfigView {
  uint32_t maxDevices = 9;
  std::optional<std::string> selectedPortPath;
  std::optional<std::string> manualPort;
  std::string apiUrl;
  std::optional<std::string> clubUUID;
  std::optional<std::string> clubName;
  std::optional<std::string> devicePin;
  bool clubConfigured = false;
  bool alwaysOnTop = false;
  std::optional<int64_t> lastClockSync;
  std::optional<uint32_t> modemNetwork;
  std::optional<std::string> installId;
  std::string theme;
};

// One timer as the page sees it: its device table entry, then what the page adds.
struct DeviceView : Device {
  std::optional<int64_t> lastHeard;
  bool batteryMain = false;
  bool batteryAux = false;
  StatusCounts counts;
  std::optional<Record> latest;
};

struct Snapshot {
  uint64_t revision = 0;
  int64_t now = 0;
  bool running = false;
  std::optional<int64_t> startedAt;
  bool paused = false;
  std::optional<std::string> port;
  bool reconnecting = false;
  bool modemBusy = false;
  bool probing = false;
  ConfigView config;
  std::vector<DeviceView> devices;
  StatusCounts totals;
  std::vector<Record> recent;
  std::optional<uint32_t> openDevice;
  std::vector<Record> deviceRecords;
  uint64_t deviceRecordCount = 0;
  UploadStatus upload;
  std::string dataDir;
};

// `defaultApiUrl` is shown when the times target is unset or empty.
ConfigView make_config_view(const Config& config, const std::string& defaultApiUrl);

// Copies the view out of the engine: data lock, then poll lock, then (briefly) the session slot,
// then the exchange slot. Changes nothing.
Snapshot take_snapshot(Engine& engine, std::optional<uint32_t> openDevice, const std::string& defaultApiUrl);

// The compact JSON text, keys in the page's order.
std::string snapshot_to_json(const Snapshot& snapshot);

}  // namespace pelmar
