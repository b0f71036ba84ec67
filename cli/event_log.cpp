/*
 * Emitting and polling share one mutex: an emit numbers and stores its event, then wakes the
 * polls, which copy out what is newer than their position.
 */
#include "cli/event_log.hpp"

#include "app/json_out.hpp"

namespace pelmar {

Status EventLog::emit(const std::string& event, const std::string& payload_json) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(Event{++last_, event, payload_json});
    while (events_.size() > keep_) events_.pop_front();
  }
  cv_.notify_all();
  return {};
}

EventLog::Batch EventLog::wait_after(uint64_t after, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (after == 0) after = last_;
  // Testing for a difference, not for a larger value, lets a position beyond the newest through at
  // once: with last_ at 5, a poll after 40 gets no events and next 5.
  cv_.wait_for(lock, wait, [&] { return closed_ || last_ != after; });
  Batch batch;
  batch.next = last_;
  if (after >= last_) return batch;
  for (const Event& e : events_) {
    if (e.position > after) batch.events.push_back(e);
  }
  return batch;
}

void EventLog::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::string EventLog::batch_json(const Batch& batch) {
  std::string out = "{\"next\":";
  append_json_uint(out, batch.next);
  out += ",\"events\":[";
  for (size_t i = 0; i < batch.events.size(); ++i) {
    if (i) out += ',';
    out += "{\"event\":";
    append_json_string(out, batch.events[i].name);
    out += ",\"payload\":";
    // The payload is JSON text already, so it goes in without quoting or escaping.
    out += batch.events[i].payload;
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace pelmar
