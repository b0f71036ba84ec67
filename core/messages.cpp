#include "core/messages.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/devices.hpp"
#include "core/protocol.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace pelmar {

namespace {

using Fields = std::vector<std::string>;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional "+" then one or more ASCII digits and nothing else, at most 4294967295.
std::optional<uint32_t> strict_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Only A to Z change.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One or two digits, ":", two digits, ":", two digits, ".", one digit, anywhere in the text.
// A two-digit hour is covered by the match that starts at its second digit.
bool holds_time_of_day(std::string_view s) {
  constexpr std::string_view shape = "0:00:00.0";
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i + shape.size() <= s.size(); ++i) {
    bool ok = true;
    for (size_t k = 0; k < shape.size() && ok; ++k) {
      ok = shape[k] == '0' ? is_digit(s[i + k]) : s[i + k] == shape[k];
    }
    if (ok) return true;
  }
  return false;
}

void clear_progress(EngineData& data, uint32_t device) {
  Device* d = find_device(data, device);
  if (!d || (!d->lastRecord && !d->lastTime && !d->lastDay)) return;
  d->lastRecord.reset();
  d->lastTime.reset();
  d->lastDay.reset();
  data.devicesDirty = true;
}

void set_run(Engine& e, uint32_t device, AnswerRun run) {
  std::lock_guard lock(e.poll_mu);
  e.poll.runs[device] = run;
}

// ---- end of records ------------------------------------------------------------------------

void handle_end_of_records(Engine& e, const std::string& field) {
  std::optional<int64_t> n = parse_number(std::string_view(field).substr(2));
  if (!n || *n < 0 || *n > int64_t{UINT32_MAX}) return;
  const auto device = static_cast<uint32_t>(*n);
  mark_heard(e, device);
  discover_device(e, device, "AK");
  std::optional<bool> previous;
  {
    std::lock_guard lock(e.poll_mu);
    previous = set_caught_up(e.poll, device, true);
    // The timer has nothing from the asked number on: whatever it sends next starts afresh.
    e.poll.runs.erase(device);
  }
  if (previous != true) e.log().info(fmt::format("Device {} responded with AK (no more records)", device));
  std::lock_guard lock(e.data_mu);
  clear_progress(e.data, device);
}

// ---- record line ---------------------------------------------------------------------------

// The stored record of this timer and number with the greatest `acquired` (the later one on a tie)
// matches the repeated line when channel, type and bib are equal; no stored record also matches.
bool repeat_matches_stored(EngineData& data, uint32_t device, uint32_t record, const Fields& f) {
  const Record* best = nullptr;
  for (const Record& r : data.records) {
    if (r.deviceNum != device || r.recordNum != record) continue;
    if (!best || r.acquired >= best->acquired) best = &r;
  }
  if (!best) return true;
  return best->chnlNum == f[4] && best->recordType == f[5] && best->enteredBib == f[6];
}

// The timer repeated the last record it sent (it is asked from its last record on).
void handle_repeat(Engine& e, uint32_t device, uint32_t record, const Device& dev, const Fields& f) {
  const std::string& time = f[7];
  set_run(e, device, AnswerRun{record, false});
  if (time == *dev.lastTime) return;

  bool candidate = false;
  {
    std::lock_guard lock(e.poll_mu);
    auto it = e.poll.restamp.find(device);
    if (it != e.poll.restamp.end()) {
      if (e.clock->now_ms() > it->second.deadline) {
        take_restamp_window(e.poll, device);
      } else if (it->second.record == record) {
        candidate = true;
      }
    }
  }
  bool matches = false;
  if (candidate) {
    std::lock_guard lock(e.data_mu);
    matches = repeat_matches_stored(e.data, device, record, f);
  }
  if (matches) {
    {
      std::lock_guard lock(e.poll_mu);
      take_restamp_window(e.poll, device);
    }
    {
      std::lock_guard lock(e.data_mu);
      update_device_progress(e.data, device, record, time, *e.clock);
    }
    e.log().info(fmt::format(
        "Device {} re-stamped its records after sync (record {}: {} \u2192 {}); keeping original times", device,
        record, *dev.lastTime, time));
    return;
  }
  e.log().warn(fmt::format("Out of sync with device {}, re-fetching from beginning", device));
  {
    std::lock_guard lock(e.data_mu);
    clear_progress(e.data, device);
  }
  // The lines after the repeat in this answer would set the progress again and the records
  // before `record` would never be fetched (a timer whose memory was cleared and has filled up
  // again, or one whose times were re-sent). Drop them until the timer answers from its start.
  set_run(e, device, AnswerRun{record, true});
}

void report_unexpected(Engine& e, uint32_t device, uint32_t record, uint64_t expected, uint32_t run_last) {
  e.log().warn(fmt::format("Unexpected record number: {} (expected {}), resetting to start", record, expected));
  {
    std::lock_guard lock(e.data_mu);
    clear_progress(e.data, device);
  }
  // Lines after a gap are not taken: they would set the progress past the lost ones. The timer is
  // asked from its start again, and its answer begins at or below `run_last`.
  set_run(e, device, AnswerRun{run_last, true});
}

void handle_record(Engine& e, const Fields& f) {
  std::optional<int64_t> rn = parse_number(f[1]);
  if (!rn || *rn == 0) return;
  std::optional<int64_t> dn = parse_number(f[0]);
  if (!dn || *dn < 0 || *dn > int64_t{UINT32_MAX}) return;
  const auto device = static_cast<uint32_t>(*dn);
  const uint32_t record = (*rn >= 0 && *rn <= int64_t{UINT32_MAX}) ? static_cast<uint32_t>(*rn) : 0;

  mark_heard(e, device);
  std::optional<AnswerRun> run;
  {
    std::lock_guard lock(e.poll_mu);
    set_caught_up(e.poll, device, false);
    auto it = e.poll.runs.find(device);
    if (it != e.poll.runs.end()) run = it->second;
  }
  std::optional<Device> dev;
  {
    std::lock_guard lock(e.data_mu);
    if (Device* d = find_device(e.data, device)) dev = clone_device(*d);
  }
  const uint64_t last = dev && dev->lastRecord ? *dev->lastRecord : 0;

  if (dev && dev->lastTime && record == last) {
    handle_repeat(e, device, record, *dev, f);
    return;
  }

  // 64-bit, so that the record after 4294967295 is never 0.
  if (last != 0) {
    if (uint64_t{record} != last + 1) {
      report_unexpected(e, device, record, last + 1, static_cast<uint32_t>(last));
      return;
    }
  } else if (run && run->restart) {
    // Still the rest of the answer with the gap: drop it. Record 1, or a number at or below the
    // last one taken in order, means the timer is answering from its start again.
    if (record > run->last && record != 1) return;
  } else if (run && uint64_t{record} > uint64_t{run->last} + 1) {
    // Progress is empty (the stored ones came again as copies) and a number was skipped.
    report_unexpected(e, device, record, uint64_t{run->last} + 1, run->last);
    return;
  }

  bool created = false;
  {
    std::lock_guard lock(e.data_mu);
    if (!find_device(e.data, device)) {
      Device fresh;
      fresh.deviceNum = device;
      upsert_device(e.data, fresh);
      created = true;
    }
  }
  if (created) e.log().info(fmt::format("Auto-created device entry for #{} (no TX message received)", device));

  const int64_t now_us = e.clock->now_us();
  Record rec;
  rec.deviceNum = device;
  rec.recordNum = record;
  rec.chnlNum = f[4];
  rec.recordType = f[5];
  rec.enteredBib = f[6];
  rec.microseconds = parse_device_time(f[7], local_date_of(now_us));
  rec.acquired = now_us;
  rec.status = RecordStatus::Local;

  bool stored = false;
  {
    std::lock_guard lock(e.data_mu);
    stored = store_record(e.data, std::move(rec));
    if (stored) update_device_progress(e.data, device, record, f[7], *e.clock);
  }
  set_run(e, device, AnswerRun{record, false});
  if (!stored) return;
  e.log().info(fmt::format("Stored record: Device {}, Record {}, Bib {}, Time {}", device, record, f[6], f[7]));
  notify_changed(e);
}

// ---- sync confirmation ---------------------------------------------------------------------

// "SY-" number ":" white space, then the adjustment: optional "-", hours, ":" two digits ":"
// two digits "." digits. Whatever follows the run of [0-9:.-] is ignored.
struct SyncAck {
  uint32_t device;
  std::string adjustment;
};

std::optional<SyncAck> parse_sync_ack(std::string_view field) {
  std::string_view rest = field.substr(3);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<uint32_t> device = strict_u32(rest.substr(0, colon));
  if (!device) return std::nullopt;
  std::string_view after = trim_start_ws(rest.substr(colon + 1));
  size_t len = 0;
  while (len < after.size() && (is_digit(after[len]) || after[len] == ':' || after[len] == '.' || after[len] == '-')) {
    ++len;
  }
  const std::string_view adjustment = after.substr(0, len);
  std::string_view body = adjustment;
  if (!body.empty() && body.front() == '-') body.remove_prefix(1);

  auto all_digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (!is_digit(c)) return false;
    }
    return true;
  };
  const size_t c1 = body.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const size_t c2 = body.find(':', c1 + 1);
  if (c2 == std::string_view::npos || body.find(':', c2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view hours = body.substr(0, c1);
  const std::string_view minutes = body.substr(c1 + 1, c2 - c1 - 1);
  const std::string_view secs = body.substr(c2 + 1);
  const size_t dot = secs.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!all_digits(hours) || minutes.size() != 2 || !all_digits(minutes) || dot != 2 ||
      !all_digits(secs.substr(0, 2)) || !all_digits(secs.substr(3))) {
    return std::nullopt;
  }
  return SyncAck{*device, std::string(adjustment)};
}

// "2:05:09 PM": hour 1 to 12 without a leading zero.
std::string local_clock_text(int64_t now_ms) {
  const int64_t secs = now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000;
  std::tm tm = local_tm(secs);
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return fmt::format("{}:{:02}:{:02} {}", hour12, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
}

void handle_sync_ack(Engine& e, const std::string& field) {
  std::optional<SyncAck> ack = parse_sync_ack(field);
  if (!ack) {
    e.log().warn(fmt::format("Unknown message format: {}", field));
    return;
  }
  mark_heard(e, ack->device);
  discover_device(e, ack->device, "sync ack");
  const int64_t now = e.clock->now_ms();
  {
    std::lock_guard lock(e.data_mu);
    set_sync_result(e.data, ack->device, fmt::format("{} (adjusted {})", local_clock_text(now), ack->adjustment),
                    *e.clock);
    change_settings_locked(e.data, [now](Config& c) { c.lastClockSync = now; });
  }
  e.log().success(fmt::format("Device {} sync confirmed: clock adjusted {}", ack->device, ack->adjustment));
  notify_changed(e);
}

// ---- notices -------------------------------------------------------------------------------

void handle_notice(Engine& e, const std::string& field) {
  std::string_view rest = std::string_view(field).substr(3);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return;
  std::optional<uint32_t> n = strict_u32(trim_ws(rest.substr(0, colon)));
  if (!n) return;
  const uint32_t device = *n;
  const std::string text(trim_ws(rest.substr(colon + 1)));
  mark_heard(e, device);

  const bool identity = text == "ID" || (text.size() > 2 && (starts_with(text, "ID ") || starts_with(text, "ID\t")));
  if (identity) {
    const std::string ident(trim_ws(std::string_view(text).substr(2)));
    {
      std::lock_guard lock(e.data_mu);
      Device fresh;
      fresh.deviceNum = device;
      fresh.deviceID = ident;
      if (Device* old = find_device(e.data, device)) {
        fresh.lastRecord = old->lastRecord;
        fresh.lastTime = old->lastTime;
        fresh.lastDay = old->lastDay;
      }
      upsert_device(e.data, fresh);
    }
    e.log().info(fmt::format("TX {}: ID {}", device, ident));
    notify_changed(e);
    return;
  }

  const std::string lower = ascii_lower(text);
  if (lower.find("battery") != std::string::npos) {
    discover_device(e, device, "battery warning");
    const bool aux = lower.find("aux") != std::string::npos;
    bool active = false;
    {
      std::lock_guard lock(e.poll_mu);
      active = battery_warning_active(e.poll, device, aux, *e.clock);
    }
    if (!active) e.log().warn(fmt::format("Pelmar #{}: {}", device, text));
    {
      std::lock_guard lock(e.poll_mu);
      raise_battery_warning(e.poll, device, aux, *e.clock);
    }
    notify_changed(e);
    return;
  }

  discover_device(e, device, "TX");
  e.log().info(fmt::format("Pelmar #{}: {}", device, text));
}

}  // namespace

void handle_message(Engine& engine, std::string_view line) {
  auto parsed = parse_frame(line);
  if (!parsed) {
    engine.log().warn(fmt::format("Failed to parse message: {}", parsed.error().text()));
    return;
  }
  const Fields& f = *parsed;
  const std::string& first = f[0];
  if (first.size() >= 2 && starts_with(first, "TX")) {
    if (starts_with(first, "TX ")) handle_notice(engine, first);
    return;
  }
  if (first.size() >= 2 && starts_with(first, "AK")) {
    handle_end_of_records(engine, first);
    return;
  }
  if (f.size() == 8 && !f[7].empty() && holds_time_of_day(f[7])) {
    handle_record(engine, f);
    return;
  }
  if (first.size() >= 3 && starts_with(first, "SY-")) {
    handle_sync_ack(engine, first);
    return;
  }
  engine.log().warn(fmt::format("Unknown message format: {}", first));
}

}  // namespace pelmar
