// Test doubles for the radio link: a scripted port whose reads return exactly the chunks the
// test queues, and a clock that lets the reader thread catch up before time moves on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.hpp"
#include "core/link/port.hpp"

namespace pelmar::testing {

// Waits for a condition with a generous cap; true when it came.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds cap = std::chrono::milliseconds(5000)) {
  // The condition is tested ahead of the deadline, so it runs at least once even with a cap of
  // zero. The steady clock keeps the cap independent of the simulated time.
  auto until = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Plays a port in chunks, with one mutex guarding the state that both halves and the test share.
// The chunk queue belongs to the port and not to an open, so unread chunks survive a reopen.
class ScriptedPort : public std::enable_shared_from_this<ScriptedPort> {
 public:
  // Called with each write_all's bytes; may queue answers.
  using Responder = std::function<void(ScriptedPort&, const std::string&)>;

  // The constructor is private, out of reach of make_shared. Going through here ensures the shared
  // ownership that opener() relies on.
  static std::shared_ptr<ScriptedPort> make() { return std::shared_ptr<ScriptedPort>(new ScriptedPort()); }

  PortOpener opener() {
    // Held weakly, so a stored opener does not keep the port alive. The test must hold the port
    // for as long as opens can happen.
    std::weak_ptr<ScriptedPort> weak = weak_from_this();
    return [weak](const std::string&) -> Result<PortHalves, IoError> {
      auto self = weak.lock();
      std::lock_guard lock(self->mu_);
      if (self->open_error_) return fail_with(*self->open_error_);
      ++self->opens_;
      // Queued again at each successful open, behind chunks left over from before.
      for (const auto& c : self->on_open_) self->chunks_.push_back(Chunk{c, std::nullopt});
      PortHalves halves;
      halves.reader = std::make_unique<Reader>(self);
      halves.writer = std::make_unique<Writer>(self);
      ++self->readers_alive_;
      ++self->writers_alive_;
      return halves;
    };
  }

  // Each push is returned by one read (the reader asks for at most 256 bytes).
  void push(std::string bytes) { push_result(Chunk{std::move(bytes), std::nullopt}); }
  // One read returns the error and removes it; reads after that carry on with the next chunk.
  void push_error(IoKind kind, std::string text) { push_result(Chunk{{}, IoError{kind, std::move(text)}}); }
  // Queued once the test clock reaches `due_us`.
  void push_at(int64_t due_us, std::string bytes) {
    std::lock_guard lock(mu_);
    scheduled_.push_back({due_us, std::move(bytes)});
  }
  void release_due(int64_t now_us) {
    std::lock_guard lock(mu_);
    // Goes through the entries in the order they were added, not by due time: with entries due at
    // 90 and then 50, a release at 100 delivers the one due at 90 first.
    for (auto it = scheduled_.begin(); it != scheduled_.end();) {
      if (it->first <= now_us) {
        chunks_.push_back(Chunk{std::move(it->second), std::nullopt});
        it = scheduled_.erase(it);
      } else {
        ++it;
      }
    }
    cv_.notify_all();
  }
  void queue_on_open(std::string bytes) {
    std::lock_guard lock(mu_);
    on_open_.push_back(std::move(bytes));
  }
  void fail_opens(IoError error) {
    // Stays in force for later opens, while halves already handed out keep working.
    std::lock_guard lock(mu_);
    open_error_ = std::move(error);
  }
  void fail_writes(IoError error) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(error);
  }
  void respond(Responder responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }

  // True once every queued chunk has been read and handled (the reader is back waiting), or
  // when no reader is left.
  bool idle() {
    std::lock_guard lock(mu_);
    // An empty queue is not enough, because the reader may still be handling the chunk it took
    // last. Taking a chunk clears waiting_, and the next read sets it again, which shows that the
    // handling is over.
    return readers_alive_ == 0 || (chunks_.empty() && waiting_);
  }
  bool wait_idle() { return wait_until([this] { return idle(); }); }

  std::string written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int flushes() {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  int readers_alive() {
    std::lock_guard lock(mu_);
    return readers_alive_;
  }
  int writers_alive() {
    std::lock_guard lock(mu_);
    return writers_alive_;
  }

 private:
  // Holds either bytes or an error; when the error is set, the bytes are ignored.
  struct Chunk {
    std::string bytes;
    std::optional<IoError> error;
  };

  ScriptedPort() = default;

  void push_result(Chunk chunk) {
    std::lock_guard lock(mu_);
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }

  class Reader final : public PortReader {
   public:
    explicit Reader(std::shared_ptr<ScriptedPort> port) : port_(std::move(port)) {}
    ~Reader() override {
      std::lock_guard lock(port_->mu_);
      --port_->readers_alive_;
      // Without this reset, a reader opened next could pass for waiting before its first read.
      port_->waiting_ = false;
    }
    Result<size_t, IoError> read(std::span<uint8_t> buf) override {
      std::unique_lock lock(port_->mu_);
      port_->waiting_ = true;
      port_->cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !port_->chunks_.empty(); });
      // waiting_ stays true after a timeout, so the port remains idle between two empty reads.
      if (port_->chunks_.empty()) return fail_with(io_error(IoKind::TimedOut, "timed out"));
      port_->waiting_ = false;
      Chunk& front = port_->chunks_.front();
      if (front.error) {
        // Copied out first, because front refers into the queue and pop_front() destroys it.
        IoError e = *front.error;
        port_->chunks_.pop_front();
        return fail_with(std::move(e));
      }
      // A read does not join chunks, but it may split one: 300 bytes read through a 256-byte
      // buffer come as 256 and then 44. The rest stays at the front, so the port is not idle until
      // it has been read.
      size_t n = std::min(buf.size(), front.bytes.size());
      std::copy_n(front.bytes.begin(), n, buf.begin());
      front.bytes.erase(0, n);
      if (front.bytes.empty()) port_->chunks_.pop_front();
      return n;
    }

   private:
    std::shared_ptr<ScriptedPort> port_;
  };

  class Writer final : public PortWriter {
   public:
    explicit Writer(std::shared_ptr<ScriptedPort> port) : port_(std::move(port)) {}
    ~Writer() override {
      std::lock_guard lock(port_->mu_);
      --port_->writers_alive_;
    }
    Result<void, IoError> write_all(std::span<const uint8_t> bytes) override {
      std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      Responder responder;
      {
        std::lock_guard lock(port_->mu_);
        // A failing write leaves no trace in written() or writes() and does not reach the
        // responder.
        if (port_->write_error_) return fail_with(*port_->write_error_);
        port_->written_ += text;
        port_->writes_.push_back(text);
        // Copied under the lock and called outside it, because the responder may call push(),
        // which locks the same mutex.
        responder = port_->responder_;
      }
      if (responder) responder(*port_, text);
      return {};
    }
    Result<void, IoError> flush() override {
      std::lock_guard lock(port_->mu_);
      ++port_->flushes_;
      return {};
    }

   private:
    std::shared_ptr<ScriptedPort> port_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> chunks_;
  std::vector<std::pair<int64_t, std::string>> scheduled_;
  std::vector<std::string> on_open_;
  std::optional<IoError> open_error_;
  std::optional<IoError> write_error_;
  Responder responder_;
  std::string written_;
  std::vector<std::string> writes_;
  int flushes_ = 0;
  int opens_ = 0;
  int readers_alive_ = 0;
  int writers_alive_ = 0;
  bool waiting_ = false;
};

// A manual clock that, before each sleep moves time on, waits until the reader thread has
// handled everything the port delivered, then releases the port's answers that have come due.
class SettlingClock final : public Clock {
 public:
  explicit SettlingClock(std::shared_ptr<ScriptedPort> port, int64_t start_us = 1'750'000'000'000'000)
      : port_(std::move(port)), now_(start_us) {}
  int64_t now_us() const override { return now_.now_us(); }
  void sleep_for(std::chrono::milliseconds d) override {
    // Gives up after the 5,000 ms of wait_until(), and the sleep then goes ahead regardless.
    port_->wait_idle();
    now_.sleep_for(d);
    // Uses the time after the sleep, so answers that fell due during it are released now: with the
    // clock at 6,000 us, one due at 6,000 goes out and one due at 6,001 stays. The reader handles
    // them before the next sleep moves time.
    port_->release_due(now_.now_us());
  }

 private:
  std::shared_ptr<ScriptedPort> port_;
  ManualClock now_;
};

// Collects the lines a link hands on.
class LineLog {
 public:
  LineSink sink() {
    // The sink points back to this log, which must therefore outlive the link that uses it.
    // Storing a string copies the line, so the caller's view need not last beyond the call.
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // True as soon as n or more lines are there, false when the cap runs out. size() locks afresh at
  // each poll, which leaves the sink free to add lines in between.
  bool wait_for_count(size_t n) { return wait_until([&] { return size() >= n; }); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pelmar::testing
