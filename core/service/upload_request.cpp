/*
 * These functions turn stored records into what one upload posts, without locking or changing
 * anything. The caller collects the unsent records under the data lock, narrows them to one
 * device, and passes that batch on to be serialized together with an identifier derived from club
 * and device.
 */
#include "core/service/upload_request.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"

namespace pelmar {

// Copies let the caller release the lock before sorting and sending.
std::vector<Record> collect_pending_records(const EngineData& data) {
  std::vector<Record> out;
  for (const Record& r : data.records)
    if (r.status == RecordStatus::Local) out.push_back(r);
  return out;
}

// Club "12345678-9abc-def0-1234-56789abcdef0" with device 7 gives
// "12345678-9abc-def0-1234-000200000007". The same club and device always give the same
// identifier.
std::string device_uuid(const std::string& clubUUID, uint32_t device) {
  std::string hex;
  for (char c : clubUUID) {
    if (hex_value(c) >= 0) hex += ascii_lower(c);
    if (hex.size() == 20) break;
  }
  // Fewer than 20 hex digits are filled up with zeros, so the fixed cuts below stay in range.
  hex.resize(20, '0');
  std::string s = fmt::format("{}0002{:08}", hex, device).substr(0, 32);
  return fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4), s.substr(12, 4), s.substr(16, 4), s.substr(20));
}

std::string upload_body(const Config& config, uint32_t device, const std::vector<Record>& batch, int64_t now_s) {
  // nlohmann::json keeps object keys sorted, which is the order the service expects.
  nlohmann::json records = nlohmann::json::array();
  for (const Record& r : batch) {
    records.push_back({{"bib", r.enteredBib},
                       {"ch", r.chnlNum},
                       {"microseconds", r.microseconds},
                       {"record_num", r.recordNum},
                       {"record_type", r.recordType}});
  }
  const std::string club = config.clubUUID.value_or("");
  nlohmann::json body = {{"application_id", "pelmar-bridge"},
                         {"classname", "Pelmar"},
                         {"club", club},
                         {"device_num", device},
                         {"install_id", config.installId.value_or("pelmar-bridge")},
                         {"name", fmt::format("Pelmar #{}", device)},
                         {"pin", config.devicePin.value_or("")},
                         {"records", std::move(records)},
                         {"time", now_s},
                         {"uuid", device_uuid(club, device)}};
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw and the batch would not go out.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pelmar
