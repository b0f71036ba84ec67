// The timing engine's one shared state object. Its operations live in the files of this folder
// named after them (device_table, record_table, timer_state, change_notice, settings, messages,
// poll, control, save_thread, upload_gate); what it keeps on disk is the store's
// EngineData.
//
// Lock order where several are held: data_mu, then poll_mu, then session_mu (with the running
// session's link_mu inside it), then exchange_mu. No code takes data_mu while holding poll_mu.
// The logger's own locks come after any engine lock; the listener is called under listener_mu
// and must neither log nor take an engine lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "core/base/types.hpp"
#include "core/link/port.hpp"
#include "core/store/stored_data.hpp"

namespace pelmar {

class Link;

// Numbers a timer skipped in one answer: `first` is the first one missing, `next` the number
// that came in its place.
struct RecordGap {
  uint32_t first = 0;
  uint32_t next = 0;
  bool operator==(const RecordGap&) const = default;
};

// How far one timer's current answer has come, in memory only. Every poll starts an answer:
// `expect` is the first record number the timer has not given in order yet (64-bit, so that the
// number after 4294967295 is never 0). A line above it shows a gap: the rest of that answer is
// dropped (`dropping`), the gap is kept, and the next poll asks from its first missing number.
// When `kGapAnswersToGiveUp` answers in a row show the same gap, the missing numbers are given up
// and the lines after them are taken. `dropping` is also set after a reset to the start, until
// the next poll.
struct AnswerRun {
  uint64_t expect = 1;
  bool dropping = false;
  std::optional<RecordGap> gap;
  uint32_t gapAnswers = 0;  // answers in a row that showed `gap`
};

// A frame lost on the radio leaves the same gap as a record the timer cannot send. At 2 % frame
// loss two answers in a row lose the same frame for about one race in nine over 300 records;
// three in a row make giving up a readable record about fifty times rarer, for one more cycle of
// waiting on a real hole.
inline constexpr uint32_t kGapAnswersToGiveUp = 3;

// The upload worker's own state: its last outcome for the page, the batch size and the back-off.
// It is a part of PollState, so it is guarded by poll_mu like the rest.
struct UploadWorkerState {
  UploadStatus upload;
  uint64_t uploadBatch = 100;
  int64_t uploadBackoffMs = 0;
  int64_t uploadNextAttempt = 0;  // ms on the clock's monotonic reading
};

// Runtime state of communication, with the upload worker's part. Guarded by poll_mu.
struct PollState : UploadWorkerState {
  bool running = false;
  bool paused = false;
  std::optional<int64_t> startedAt;  // ms
  std::optional<std::string> port;
  bool reconnecting = false;
  std::optional<ClockSyncRequest> pendingSync;
  std::unordered_map<uint32_t, int64_t> heard;  // ms
  std::unordered_map<uint32_t, bool> caughtUp;
  std::unordered_map<uint32_t, BatteryState> battery;
  std::unordered_map<uint32_t, RestampWindow> restamp;
  std::unordered_map<uint32_t, AnswerRun> runs;
};

// Exists while communication runs (from start_engine to stop_engine).
struct PollSession {
  std::atomic<bool> stop{false};
  std::mutex thread_mu;
  std::optional<std::thread> thread;
  std::mutex link_mu;
  std::shared_ptr<Link> link;
  // The last holder may be the poll thread itself (the engine can be released there): never join.
  ~PollSession() {
    if (thread && thread->joinable()) thread->detach();
  }
};

// Settings of the blocking HTTP client the upload worker uses.
struct HttpAgent {
  std::chrono::milliseconds timeout{15000};  // connecting, sending and receiving together
  std::string userAgent = kUserAgent;
};

class Engine {
 public:
  Engine(EngineData data, std::unique_ptr<Logger> logger, PortOpener opener, HttpAgent http,
         std::shared_ptr<Clock> clock = system_clock());
  // Saves dirty devices and records (errors dropped). May run on the poll or a reader thread:
  // it never joins a thread.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Logger& log() { return *logger; }

  std::mutex data_mu;
  EngineData data;

  std::mutex poll_mu;
  PollState poll;

  std::unique_ptr<Logger> logger;
  PortOpener opener;

  std::mutex session_mu;
  std::shared_ptr<PollSession> session;

  std::mutex exchange_mu;
  std::shared_ptr<Link> exchange;

  HttpAgent http;
  std::atomic<uint64_t> revision{1};

  std::mutex listener_mu;
  std::shared_ptr<Listener> listener;

  std::atomic<bool> closing{false};
  std::shared_ptr<Clock> clock;

  // Held across the whole of every start and stop (the operator's stop with its clearing of
  // wasRunning), of the start-up resume and of the shut-down's stop, and across a stopped
  // engine's modem exchange check-and-open, so two starts can never leave two poll sessions. The
  // poll thread, the reader and the snapshot never take it.
  std::mutex control_mu;

  // Set while the upload worker runs a pass (under upload_mu, with the closing flag checked
  // there): the shut-down waits for the pass, so what the service accepted is saved as synced.
  std::mutex upload_mu;
  std::condition_variable upload_cv;
  bool uploadPassRunning = false;

  // Bumped when the club identifier changes: what the service says about an upload sent for
  // the old club (accepted or refused) is dropped.
  std::atomic<uint64_t> clubGeneration{0};
  // Bumped by every applied club choice, the same club with a new PIN included: a refusal met
  // with the old settings does not delay or colour the new ones.
  std::atomic<uint64_t> clubSettingsGeneration{0};
};

// Logs through the engine when it is still there (a worker that holds it weakly).
void log_through(const std::weak_ptr<Engine>& engine, LogLevel level, const std::string& text);

// A copy of the engine's log ring, oldest first (the page's log panel reads it on opening).
std::vector<LogEntry> log_entries(Engine& engine);

}  // namespace pelmar
