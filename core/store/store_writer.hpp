// Writing the three JSON stores: compact, keys in their fixed order, written all-or-nothing
// ("{}.tmp", fsync, rename, fsync of the directory), and an unreadable store set aside first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/store/stored_data.hpp"

namespace pelmar {

inline constexpr const char* kConfigFile = "pelmar_config.json";
inline constexpr const char* kDevicesFile = "pelmar_devices.json";
inline constexpr const char* kRecordsFile = "pelmar_records.json";
// A store larger than this is set aside unread, like one that does not parse.
inline constexpr uint64_t kStoreSizeCap = uint64_t{1} << 30;

std::string config_to_json(const Config& config);
std::string devices_to_json(const std::vector<Device>& devices);
std::string records_to_json(const std::vector<Record>& records);
// The stored forms of one record and one device, appended to `out` (the snapshot uses them too).
void append_record_json(std::string& out, const Record& record);
void append_device_json(std::string& out, const Device& device);

// Renames an unreadable store to `keptAs` ("{}.unreadable-{}"). True when it was moved, false
// when there was no file to move.
Result<bool> move_aside(const std::filesystem::path& path, const std::string& keptAs);
// "{} could not be read ({}). It was kept as {} and the app started without it."
std::string kept_aside_text(const char* name, const std::string& why, const std::string& keptAs);
// Forgets how far the device has sent its records, so that it sends them again; true when it
// had progress.
bool clear_device_progress(Device& device);
// The same for every device; true when any device had progress.
bool clear_devices_progress(std::vector<Device>& devices);

// Caller holds data_mu. Replaces the settings and writes the settings file; a failure is queued
// as "Couldn't save settings: {}".
void save_settings(EngineData& data, Config config);
// Caller holds data_mu. Writes the dirty stores (records before devices), clears each flag after
// success, and returns the texts "Error writing {}: {}" of the writes that failed. A held store
// is set aside first (the text that says where it went is returned too); while that fails its
// write fails.
std::vector<std::string> save_devices_and_records(EngineData& data);

}  // namespace pelmar
