/*
 * Gives log levels and record statuses their fixed names and hashes the duplicate guard's key.
 */
#include "core/base/types.hpp"

namespace pelmar {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "INFO";
    case LogLevel::Success: return "SUCCESS";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators, which then reads as Info.
  return "INFO";
}

const char* level_name_lower(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Success: return "success";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

const char* status_name(RecordStatus status) {
  switch (status) {
    case RecordStatus::Local: return "local";
    case RecordStatus::Synced: return "synced";
    case RecordStatus::Skipped: return "skipped";
  }
  return "local";
}

// Covers the same three fields that RecordKey's operator== compares, so equal keys hash alike; a
// field dropped from that comparison must leave the hash too.
size_t RecordKeyHash::operator()(const RecordKey& k) const noexcept {
  size_t h = std::hash<std::string>{}(k.enteredBib);
  auto mix = [&h](uint64_t v) { h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(k.deviceNum);
  mix(static_cast<uint64_t>(k.microseconds));
  return h;
}

}  // namespace pelmar
