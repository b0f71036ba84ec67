// The plain records the whole program shares: log entries, timers, time records, settings and
// the upload status. JSON forms live with the stores; here are only the values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pelmar {

inline constexpr const char* kAppVersion = "0.1.0";
// What the program calls itself in its HTTP requests.
inline constexpr const char* kUserAgent = "pelmar-app/0.1.0";

// ---- log -------------------------------------------------------------------------------------

enum class LogLevel : uint8_t { Info = 0, Success = 1, Warn = 2, Error = 3 };

// "INFO", "SUCCESS", "WARN", "ERROR"
const char* level_name(LogLevel level);
// "info", "success", "warn", "error"
const char* level_name_lower(LogLevel level);

struct LogEntry {
  std::string message;
  int64_t at = 0;  // milliseconds since the Unix epoch (UTC)
  LogLevel level = LogLevel::Info;
  bool operator==(const LogEntry&) const = default;
};

// Called with an entry for each new log line, with none after each change of engine state.
// Must be callable from any thread, return quickly, never log and never take an engine lock.
using Listener = std::function<void(std::optional<LogEntry>)>;

// ---- timers and records ----------------------------------------------------------------------

struct Device {
  uint32_t deviceNum = 0;
  std::optional<std::string> deviceID;
  std::optional<uint32_t> lastRecord;
  std::optional<std::string> lastTime;
  std::optional<std::string> lastDay;
  std::optional<std::string> syncTime;
  std::optional<int64_t> syncAt;  // milliseconds since the Unix epoch
  bool operator==(const Device&) const = default;
};

enum class RecordStatus : uint8_t { Local = 0, Synced = 1, Skipped = 2 };

// "local", "synced", "skipped"
const char* status_name(RecordStatus status);

struct Record {
  uint32_t deviceNum = 0;
  uint32_t recordNum = 0;
  std::string chnlNum;
  std::string enteredBib;
  int64_t microseconds = 0;  // timer's time of day on the local reception date, since the epoch
  int64_t acquired = 0;      // reception time, microseconds since the epoch
  std::string recordType;
  RecordStatus status = RecordStatus::Local;
  std::optional<int64_t> syncTime;  // microseconds since the epoch
  bool operator==(const Record&) const = default;
};

// The duplicate guard's key: same timer, same time, same bib means the same record.
struct RecordKey {
  uint32_t deviceNum = 0;
  int64_t microseconds = 0;
  std::string enteredBib;
  bool operator==(const RecordKey&) const = default;
};

inline RecordKey key_of(const Record& r) { return RecordKey{r.deviceNum, r.microseconds, r.enteredBib}; }

struct RecordKeyHash {
  size_t operator()(const RecordKey& k) const noexcept;
};

// ---- settings --------------------------------------------------------------------------------

struct Config {
  std::optional<uint32_t> maxDevices;
  std::optional<std::string> selectedPortPath;
  std::optional<std::string> manualPort;
  std::optional<std::string> apiUrl;
  std::optional<std::string> clubUUID;
  std::optional<std::string> clubName;
  std::optional<std::string> devicePin;
  std::optional<std::string> installId;
  bool alwaysOnTop = false;
  std::optional<int64_t> lastClockSync;  // milliseconds since the Unix epoch
  std::optional<uint32_t> modemNetwork;
  bool wasRunning = false;
  std::optional<std::string> theme;
  bool operator==(const Config&) const = default;
};

// ---- runtime state of the poll thread and the uploader -----------------------------------------

struct BatteryState {
  std::optional<int64_t> main;  // milliseconds since the epoch when last raised
  std::optional<int64_t> aux;
};

struct RestampWindow {
  int64_t deadline = 0;  // milliseconds since the epoch
  uint32_t record = 0;
};

enum class ClockSyncRequest : uint8_t { KeepTimes, ResendTimes };

struct UploadStatus {
  std::optional<int64_t> lastOkAt;
  std::optional<std::string> lastError;
  std::optional<int64_t> lastErrorAt;
  std::optional<int64_t> retryAt;
  bool operator==(const UploadStatus&) const = default;
};

}  // namespace pelmar
