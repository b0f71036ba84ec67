// What the engine keeps on disk, as it holds it in memory: the settings, the timers, the records
// with their duplicate guard, and the bookkeeping of saving them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/types.hpp"

namespace pelmar {

// An unreadable store that waits to be set aside: the name it is to be kept under, and why it
// was refused. For the records: whether the devices file on disk still claims their progress.
struct HeldStore {
  std::string keptAs;
  std::string why;
  bool progressOnDisk = false;
};

// Everything that is stored on disk, and the bookkeeping of saving it. Guarded by data_mu.
struct EngineData {
  Config config;
  std::filesystem::path dataDir;
  std::vector<Device> devices;   // table order = order of first appearance
  std::vector<Record> records;   // order of arrival
  std::unordered_set<RecordKey, RecordKeyHash> keys;  // the duplicate guard
  std::vector<std::string> queuedErrors;  // logged at ERROR by set-up and the "flush" thread
  bool devicesDirty = false;
  bool recordsDirty = false;
  // A store whose unreadable file is still under its own name (it could not be set aside at
  // start-up): every save first tries to set it aside, and never writes over it before that.
  std::optional<HeldStore> configHeld;
  std::optional<HeldStore> devicesHeld;
  std::optional<HeldStore> recordsHeld;
};

}  // namespace pelmar
