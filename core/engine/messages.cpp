#include "core/engine/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/text.hpp"
#include "core/engine/change_notice.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/record_table.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/timer_state.hpp"
#include "core/link/device_time.hpp"
#include "core/link/frame.hpp"
#include "core/store/store_writer.hpp"

namespace pelmar {

namespace {

using Fields = std::vector<std::string>;

// An optional "+" then one or more ASCII digits and nothing else, at most 4294967295.
std::optional<uint32_t> strict_u32(std::string_view s) {
  auto n = parse_unsigned(s, UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// One or two digits, ":", two digits, ":", two digits, ".", one digit, anywhere in the text.
// A two-digit hour is covered by the match that starts at its second digit.
bool holds_time_of_day(std::string_view s) {
  constexpr std::string_view shape = "0:00:00.0";
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i + shape.size() <= s.size(); ++i) {
    bool ok = true;
    for (size_t k = 0; k < shape.size() && ok; ++k) {
      ok = shape[k] == '0' ? is_ascii_digit(s[i + k]) : s[i + k] == shape[k];
    }
    if (ok) return true;
  }
  return false;
}

void clear_progress(EngineData& data, uint32_t device) {
  Device* d = find_device(data, device);
  if (d && clear_device_progress(*d)) data.devicesDirty = true;
}

// The repeat or the line taken: the answer goes on with the number after it.
void take_in_order(Engine& e, uint32_t device, uint64_t record) {
  std::lock_guard lock(e.poll_mu);
  AnswerRun& run = e.poll.runs[device];
  run.expect = record + 1;
  run.dropping = false;
  run.gap.reset();
  run.gapAnswers = 0;
}

// The rest of this answer is dropped until the next poll.
void drop_rest_of_answer(Engine& e, uint32_t device, std::optional<RecordGap> gap = std::nullopt,
                         uint32_t gapAnswers = 0) {
  std::lock_guard lock(e.poll_mu);
  AnswerRun& run = e.poll.runs[device];
  run.dropping = true;
  run.gap = gap;
  run.gapAnswers = gap ? gapAnswers : 0;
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
  if (time == *dev.lastTime) {
    take_in_order(e, device, record);
    return;
  }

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
    take_in_order(e, device, record);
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
  // again, or one whose times were re-sent). Drop them: the next poll asks from record 1.
  drop_rest_of_answer(e, device);
}

// A number below the one expected while the timer has progress: it is not sending in order
// from where it was. Reset to the start; the rest of this answer is dropped.
void report_unexpected(Engine& e, uint32_t device, uint32_t record, uint64_t expected) {
  e.log().warn(fmt::format("Unexpected record number: {} (expected {}), resetting to start", record, expected));
  {
    std::lock_guard lock(e.data_mu);
    clear_progress(e.data, device);
  }
  drop_rest_of_answer(e, device);
}

void report_given_up(Engine& e, uint32_t device, const RecordGap& gap) {
  const uint32_t last = gap.next - 1;
  if (gap.first == last) {
    e.log().warn(fmt::format("Giving up record {} of device {}: missing from three answers in a row", gap.first,
                             device));
  } else {
    e.log().warn(fmt::format("Giving up records {} to {} of device {}: missing from three answers in a row",
                             gap.first, last, device));
  }
}

// A timer first heard through a record line that cannot be stored yet still joins the table, so
// that it is polled in every cycle.
void ensure_device(Engine& e, uint32_t device) {
  bool created = false;
  {
    std::lock_guard lock(e.data_mu);
    created = add_device(e.data, device);
  }
  if (created) e.log().info(fmt::format("Auto-created device entry for #{} (no TX message received)", device));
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
  // The rest of an answer after a gap or a reset: the next poll asks again.
  if (run && run->dropping) return;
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

  // Without a poll that started an answer, the timer is expected to go on after its progress,
  // or to send from record 1.
  const uint64_t expect = run ? run->expect : last + 1;
  if (uint64_t{record} < expect && last != 0) {
    report_unexpected(e, device, record, expect);
    return;
  }
  if (uint64_t{record} > expect) {
    const RecordGap gap{static_cast<uint32_t>(expect), record};
    const uint32_t seen = (run && run->gap == gap) ? run->gapAnswers + 1 : 1;
    if (seen < kGapAnswersToGiveUp) {
      // Asked again from the first missing number. A lost frame comes then; a record the timer
      // does not have, or one it sends unreadably, leaves the same gap in the next answers too.
      ensure_device(e, device);
      drop_rest_of_answer(e, device, gap, seen);
      return;
    }
    report_given_up(e, device, gap);
  }

  ensure_device(e, device);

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
  // Without progress, a number below the expected one is a copy sent again: the answer's place
  // stays where it was.
  take_in_order(e, device, std::max<uint64_t>(record, expect - 1));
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
  while (len < after.size() && (is_ascii_digit(after[len]) || after[len] == ':' || after[len] == '.' || after[len] == '-')) {
    ++len;
  }
  const std::string_view adjustment = after.substr(0, len);
  std::string_view body = adjustment;
  if (!body.empty() && body.front() == '-') body.remove_prefix(1);

  const size_t c1 = body.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const size_t c2 = body.find(':', c1 + 1);
  if (c2 == std::string_view::npos || body.find(':', c2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view hours = body.substr(0, c1);
  const std::string_view minutes = body.substr(c1 + 1, c2 - c1 - 1);
  const std::string_view secs = body.substr(c2 + 1);
  const size_t dot = secs.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!all_ascii_digits(hours) || minutes.size() != 2 || !all_ascii_digits(minutes) || dot != 2 ||
      !all_ascii_digits(secs.substr(0, 2)) || !all_ascii_digits(secs.substr(3))) {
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

  const bool identity = text == "ID" || (text.size() > 2 && (text.starts_with("ID ") || text.starts_with("ID\t")));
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

uint32_t begin_answer(Engine& engine, uint32_t device) {
  std::optional<uint32_t> missing;
  {
    std::lock_guard lock(engine.poll_mu);
    auto it = engine.poll.runs.find(device);
    if (it != engine.poll.runs.end() && it->second.gap) missing = it->second.gap->first;
  }
  uint32_t last = 0;
  {
    std::lock_guard lock(engine.data_mu);
    if (const Device* d = find_device(engine.data, device)) last = d->lastRecord.value_or(0);
  }
  // The last record held is asked again (the timer repeats it first); a gap from its first
  // missing number.
  const uint32_t from = missing ? *missing : (last != 0 ? last : 1);
  const uint64_t expect = (!missing && last != 0) ? uint64_t{last} + 1 : from;
  std::lock_guard lock(engine.poll_mu);
  AnswerRun& run = engine.poll.runs[device];
  run.expect = expect;
  run.dropping = false;
  return from;
}

void handle_message(Engine& engine, std::string_view line) {
  auto parsed = parse_frame(line);
  if (!parsed) {
    engine.log().warn(fmt::format("Failed to parse message: {}", parsed.error().text()));
    return;
  }
  const Fields& f = *parsed;
  const std::string& first = f[0];
  if (first.size() >= 2 && first.starts_with("TX")) {
    if (first.starts_with("TX ")) handle_notice(engine, first);
    return;
  }
  if (first.size() >= 2 && first.starts_with("AK")) {
    handle_end_of_records(engine, first);
    return;
  }
  if (f.size() == 8 && !f[7].empty() && holds_time_of_day(f[7])) {
    handle_record(engine, f);
    return;
  }
  if (first.size() >= 3 && first.starts_with("SY-")) {
    handle_sync_ack(engine, first);
    return;
  }
  engine.log().warn(fmt::format("Unknown message format: {}", first));
}

}  // namespace pelmar
