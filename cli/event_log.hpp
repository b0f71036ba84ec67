// The events of pelmar-cli's page bridge: every emitted event gets the next position, the
// newest ones are kept, and a long poll waits for events after a position. Position 0 is a page
// that has seen nothing yet: it gets only the events emitted after its request arrived, never an
// old `auth` outcome or old log lines (those it reads through `logs`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace pelmar {

class EventLog final : public EventEmitter {
 public:
  explicit EventLog(size_t keep = 2000) : keep_(keep) {}

  Status emit(const std::string& event, const std::string& payload_json) override;

  struct Event {
    uint64_t position = 0;
    std::string name;
    std::string payload;  // JSON text
  };
  struct Batch {
    uint64_t next = 0;  // ask from here next time
    std::vector<Event> events;
  };

  // The kept events after `after`, waiting up to `wait` for one to come when there is none; from
  // 0, the events emitted while the request waits. A position beyond the newest (a page that
  // talked to an earlier run) answers at once with the newest position.
  Batch wait_after(uint64_t after, std::chrono::milliseconds wait);

  // Wakes every waiting poll; later polls answer at once.
  void close();

  // {"next":…,"events":[{"event":…,"payload":…},…]}
  static std::string batch_json(const Batch& batch);

 private:
  const size_t keep_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  // The newest position. Events are numbered from 2 on: 1 stands for "before the first event",
  // so no reply ever sends a page back to 0, and an event emitted between two polls of a page
  // that has seen none is not passed over.
  uint64_t last_ = 1;
  bool closed_ = false;
};

}  // namespace pelmar
