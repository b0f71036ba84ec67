/*
 * A pass drops old synced records, copies the schedule and settings, picks one device's batch,
 * posts it and writes the outcome back. The two mutexes, data_mu for records and settings and
 * poll_mu for the schedule, are taken one at a time and neither is held during the request. The
 * club may therefore change meanwhile, and generation counters read beforehand are compared again
 * before results are applied. The returned wait drives the caller's loop, while back-off lives in
 * the poll state.
 */
#include "core/service/upload_pass.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/engine/change_notice.hpp"
#include "core/engine/settings.hpp"
#include "core/service/service.hpp"
#include "core/service/upload_request.hpp"

namespace pelmar {

namespace {

// Success doubles the batch and a retryable failure halves it, within these bounds: 10, 20, 40,
// 80, 100 going up and 100, 50, 25, 12, 10 going down.
constexpr uint64_t kMaxBatch = 100;
constexpr uint64_t kMinBatch = 10;
// Retryable failures in a row wait 2, 4, 8, 16, 32 and then 60 seconds, as the sixth doubling step
// would be 64.
constexpr int64_t kFirstBackoffMs = 2000;
constexpr int64_t kMaxBackoffMs = 60000;
constexpr int64_t kMoreWaitingMs = 500;

std::string times_target(const Config& config, const std::string& defaultTarget) {
  if (!nonempty(config.apiUrl)) return defaultTarget;
  std::string t = *config.apiUrl;
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

// Whole seconds print without a fraction: 20000 ms gives "20", 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  return fmt::format("{}", static_cast<double>(ms.count()) / 1000.0);
}

// Codes 1 and 2 need someone to correct the clock or the PIN, so a quick retry would meet the same
// refusal; 11 shares their minute.
int64_t coded_delay_ms(int64_t code) {
  if (code == 1 || code == 2 || code == 11) return 60000;
  if (code == 10) return 10000;
  return 5000;
}

}  // namespace

int64_t prune_cutoff_us(int64_t now_us) {
  std::tm today = local_tm(floor_div(now_us, 1'000'000));
  std::optional<int64_t> best;
  // Both readings of midnight are tried because the day may start in standard or in summer time,
  // and when clocks go back across midnight both are real instants.
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = today.tm_year;
    tm.tm_mon = today.tm_mon;
    tm.tm_mday = today.tm_mday;
    tm.tm_isdst = dst;
    std::time_t t = mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    // mktime shifts a time that does not exist, or whose summer-time flag does not apply, instead
    // of failing. Under standard time the flag 1 can land on 23:00 the evening before, so only a
    // result that reads back as today's 00:00:00 counts.
    std::tm back = local_tm(static_cast<int64_t>(t));
    if (back.tm_year != today.tm_year || back.tm_mon != today.tm_mon || back.tm_mday != today.tm_mday ||
        back.tm_hour != 0 || back.tm_min != 0 || back.tm_sec != 0)
      continue;
    int64_t us = static_cast<int64_t>(t) * 1'000'000;
    // The earlier midnight prunes less, so records from the repeated hour are kept as today's.
    if (!best || us < *best) best = us;
  }
  return best.value_or(0);
}

UploadOutcome classify_upload_reply(const HttpOutcome& out, std::chrono::milliseconds timeout) {
  UploadOutcome r;
  if (out.kind == HttpOutcome::Kind::Transport) {
    r.kind = UploadOutcome::Kind::Retryable;
    r.text = out.timedOut ? fmt::format("no reply from Tarvik within {} s", seconds_text(timeout)) : out.error;
    return r;
  }
  std::optional<nlohmann::json> json;
  // A body that is not JSON just leaves `json` empty. Acceptance rests on the status alone, so a
  // 200 with an unreadable body still marks the batch as synced.
  if (auto parsed = read_json(out.body)) json = std::move(*parsed);
  if (out.kind == HttpOutcome::Kind::Reply) {
    if (out.status >= 200 && out.status < 300) {
      r.kind = UploadOutcome::Kind::Accepted;
      if (json && json->is_object()) {
        auto it = json->find("club_name");
        if (it != json->end() && it->is_string() && !it->get<std::string>().empty()) r.clubName = it->get<std::string>();
      }
      return r;
    }
    // A redirect or an interim reply is no proof that the service stored anything.
    r.kind = UploadOutcome::Kind::Retryable;
    r.text = fmt::format("HTTP {}", out.status);
    return r;
  }
  std::optional<int64_t> code;
  std::optional<std::string> message;
  if (json && json->is_object()) {
    auto e = json->find("error");
    if (e != json->end() && e->is_number_integer()) {
      // Signed and unsigned values are read apart so that one above the int64_t range is ignored
      // instead of wrapping to a negative code.
      if (!e->is_number_unsigned()) code = e->get<int64_t>();
      else if (e->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        code = static_cast<int64_t>(e->get<uint64_t>());
    }
    auto m = json->find("message");
    if (m != json->end() && m->is_string()) message = m->get<std::string>();
  }
  // An empty optional equals none of these numbers, so a reply without a code falls through to its
  // message or the bare status.
  if (code == 1) r.text = "This computer's clock is more than 3 minutes off; fix the system time";
  else if (code == 2) r.text = "Invalid club or PIN; use Change club in Settings";
  else if (code == 10) r.text = "Tarvik says too many requests; will retry";
  else r.text = message ? *message : fmt::format("HTTP {}", out.status);
  // A server error follows the back-off even when it carries a code: status 503 with code 10 keeps
  // that code's text but not its 10-second delay.
  if (out.status >= 500 || !code) {
    r.kind = UploadOutcome::Kind::Retryable;
  } else {
    r.kind = UploadOutcome::Kind::Coded;
    r.delayMs = coded_delay_ms(*code);
  }
  return r;
}

int64_t upload_pass(Engine& engine, const std::string& defaultTarget) {
  Clock& clock = *engine.clock;
  // Prune yesterday's synced records.
  {
    const int64_t cutoff = prune_cutoff_us(clock.now_us());
    std::lock_guard lock(engine.data_mu);
    EngineData& data = engine.data;
    size_t before = data.records.size();
    // Records not yet synced stay however old they are; only the status Synced together with the
    // cutoff removes one.
    std::erase_if(data.records,
                  [&](const Record& r) { return r.status == RecordStatus::Synced && r.microseconds < cutoff; });
    if (data.records.size() != before) {
      // The key set has to match the records left, so it is rebuilt from them.
      data.keys.clear();
      for (const Record& r : data.records) data.keys.insert(key_of(r));
      data.recordsDirty = true;
    }
  }
  uint64_t batchSize;
  int64_t nextAttempt;
  {
    std::lock_guard lock(engine.poll_mu);
    batchSize = std::clamp<uint64_t>(engine.poll.uploadBatch, kMinBatch, kMaxBatch);
    nextAttempt = engine.poll.uploadNextAttempt;
  }
  Config config;
  uint64_t generation;          // the club identifier
  uint64_t settingsGeneration;  // any club choice, a new PIN of the same club included
  {
    std::lock_guard lock(engine.data_mu);
    // The settings and both counters are read under one lock, before anything is sent.
    // `generation` later decides whether an acceptance still counts, `settingsGeneration` whether
    // a refusal does.
    config = clone_settings(engine.data.config);
    generation = engine.clubGeneration.load();
    settingsGeneration = engine.clubSettingsGeneration.load();
  }
  // The back-off runs on the monotonic clock: a wall clock set back must not hold uploads up.
  if (clock.monotonic_ms() < nextAttempt) return kUploadIdleWaitMs;
  if (!nonempty(config.clubUUID) || !nonempty(config.devicePin)) return kUploadIdleWaitMs;
  std::vector<Record> pending;
  {
    std::lock_guard lock(engine.data_mu);
    // A club choice since the settings were copied: these records must not go out with the old
    // club or PIN. The next pass reads the new settings.
    if (engine.clubSettingsGeneration.load() != settingsGeneration) return kMoreWaitingMs;
    pending = collect_pending_records(engine.data);
  }
  if (pending.empty()) return kUploadIdleWaitMs;
  // Oldest acquisition first, then record number; stable sorting leaves full ties in store order.
  std::stable_sort(pending.begin(), pending.end(), [](const Record& a, const Record& b) {
    if (a.acquired != b.acquired) return a.acquired < b.acquired;
    return a.recordNum < b.recordNum;
  });
  // A request names a single device, so the oldest record picks it. If the sorted devices are 7,
  // 9, 7, both records of 7 go out now and 9 leads a later pass.
  const uint32_t device = pending.front().deviceNum;
  std::vector<Record> batch;
  for (const Record& r : pending) {
    if (batch.size() >= batchSize) break;
    if (r.deviceNum == device) batch.push_back(r);
  }

  HttpRequest req;
  req.method = "POST";
  req.url = times_target(config, defaultTarget) + "/api/v1/records";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = upload_body(config, device, batch, floor_div(clock.now_ms(), 1000));
  req.timeout = engine.http.timeout;
  req.userAgent = engine.http.userAgent;
  HttpOutcome reply = http_send(req);
  const int64_t T = clock.now_ms();
  UploadOutcome outcome = classify_upload_reply(reply, engine.http.timeout);

  if (outcome.kind == UploadOutcome::Kind::Accepted) {
    // Sent records are found again by key, since the store was unlocked during the request and
    // positions or contents may have changed.
    std::unordered_set<RecordKey, RecordKeyHash> sent;
    for (const Record& r : batch) sent.insert(key_of(r));
    {
      std::lock_guard lock(engine.data_mu);
      // The club changed while the request ran: what the old club's reply says is dropped. The
      // same club chosen again (a new PIN among it) keeps the acceptance: the service has these
      // records, and posting them again would repeat them.
      if (engine.clubGeneration.load() != generation) return kMoreWaitingMs;
      const int64_t S = clock.now_us();
      bool changed = false;
      for (Record& r : engine.data.records) {
        if (sent.count(key_of(r))) {
          r.status = RecordStatus::Synced;
          r.syncTime = S;
          changed = true;
        }
      }
      if (changed) engine.data.recordsDirty = true;
    }
    {
      std::lock_guard lock(engine.poll_mu);
      // Checked again because data_mu was released before poll_mu was taken, and a club chosen in
      // between must not inherit this success.
      if (engine.clubGeneration.load() == generation) {
        engine.poll.upload.lastOkAt = T;
        engine.poll.upload.lastError.reset();
        engine.poll.upload.lastErrorAt.reset();
        engine.poll.upload.retryAt.reset();
        engine.poll.uploadBatch = std::min<uint64_t>(2 * batchSize, kMaxBatch);
        // A zero back-off makes the next failure start at two seconds again, and a zero next
        // attempt lets the following pass send at once.
        engine.poll.uploadBackoffMs = 0;
        engine.poll.uploadNextAttempt = 0;
      }
    }
    engine.log().info(fmt::format("Synced {} times for Pelmar #{}", batch.size(), device));
    if (outcome.clubName) {
      std::lock_guard lock(engine.data_mu);
      if (engine.clubGeneration.load() == generation)
        change_settings_locked(engine.data, [&](Config& c) { c.clubName = outcome.clubName; });
    }
    notify_changed(engine);
    // `pending` holds every device's records, so another device's backlog also shortens the wait.
    return pending.size() > batch.size() ? kMoreWaitingMs : kUploadIdleWaitMs;
  }

  {
    std::lock_guard lock(engine.poll_mu);
    // A refusal met with settings the operator has since replaced says nothing about the new ones.
    if (engine.clubSettingsGeneration.load() != settingsGeneration) return kMoreWaitingMs;
    PollState& p = engine.poll;
    p.upload.lastError = outcome.text;
    p.upload.lastErrorAt = T;
    int64_t delay;
    // Only retryable failures shrink the batch and lengthen the back-off; a coded refusal leaves
    // both as they were and uses its own delay.
    if (outcome.kind == UploadOutcome::Kind::Retryable) {
      p.uploadBatch = std::max<uint64_t>(batchSize / 2, kMinBatch);
      p.uploadBackoffMs = p.uploadBackoffMs <= 0 ? kFirstBackoffMs : std::min(2 * p.uploadBackoffMs, kMaxBackoffMs);
      delay = p.uploadBackoffMs;
    } else {
      delay = outcome.delayMs;
    }
    // The schedule uses the monotonic clock, while retryAt is the same moment in wall time.
    p.uploadNextAttempt = clock.monotonic_ms() + delay;
    p.upload.retryAt = T + delay;
  }
  engine.log().error(fmt::format("Failed to sync {} times for Pelmar #{}: {}", batch.size(), device, outcome.text));
  notify_changed(engine);
  // The wait stays short even during a long back-off: passes keep coming, still prune, and return
  // at the check against nextAttempt.
  return kUploadIdleWaitMs;
}

}  // namespace pelmar
