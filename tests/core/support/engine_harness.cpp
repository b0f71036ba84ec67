/*
 * Runs the engine's threads against simulated time and a simulated port, so tests advance in steps
 * instead of real delays. Driver waits until a thread blocks in StepClock, lets the modem side
 * act, waits through QuietTracker until the reader has caught up, tests the condition and then
 * steps the clock. ScriptedPort shares a fresh Channel between the two halves of an open, and
 * tracked_opener wraps such halves so that they report to a tracker. Driver needs that same
 * tracker, because one without readers counts as quiet at once.
 */
#include "core/support/engine_harness.hpp"

#include <dirent.h>

#include <fstream>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/base/log.hpp"

namespace pelmar::test {

// ---- StepClock -------------------------------------------------------------------------------

void StepClock::sleep_for(std::chrono::milliseconds d) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  std::unique_lock lock(mu_);
  // After free_run() the sleeper moves time itself instead of waiting for a step, and yields so
  // that a loop of sleeps lets other threads run.
  if (free_) {
    now_.fetch_add(us);
    lock.unlock();
    std::this_thread::yield();
    return;
  }
  // Fixed before blocking: a 5 ms sleep begun at 1,000 us wakes at 6,000, or later if advance_us()
  // jumps past that.
  const int64_t wake = now_.load() + us;
  wakes_.push_back(wake);
  cv_.notify_all();
  cv_.wait(lock, [&] { return free_ || now_.load() >= wake; });
  // Two sleepers may share a wake time. Equal entries are interchangeable, so removing one by
  // value leaves the other sleeper its own.
  wakes_.erase(std::find(wakes_.begin(), wakes_.end(), wake));
  cv_.notify_all();
}

// An entry stays in wakes_ until its thread has run again, so due entries are left out. After a
// step to 6,000 the entry 6,000 no longer counts, and a woken thread cannot pass for a sleeping
// one.
int StepClock::sleepers() const {
  std::lock_guard lock(mu_);
  const int64_t now = now_.load();
  return static_cast<int>(std::count_if(wakes_.begin(), wakes_.end(), [now](int64_t w) { return w > now; }));
}

bool StepClock::wait_sleepers(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kWaitCap, [&] {
    const int64_t now = now_.load();
    return std::count_if(wakes_.begin(), wakes_.end(), [now](int64_t w) { return w > now; }) >= n;
  });
}

void StepClock::step() {
  std::lock_guard lock(mu_);
  const int64_t now = now_.load();
  std::optional<int64_t> next;
  for (int64_t w : wakes_) {
    // Due entries are skipped: at 6,000 with entries 6,000, 9,000 and 7,500 the clock goes to
    // 7,500. The plain minimum would hold it on a thread that has not run yet.
    if (w > now && (!next || w < *next)) next = w;
  }
  // Stored under mu_ although now_ is atomic; otherwise a sleeper could test the old time, miss
  // the notification and stay blocked.
  if (next) now_.store(*next);
  cv_.notify_all();
}

void StepClock::advance_us(int64_t us) {
  std::lock_guard lock(mu_);
  now_.fetch_add(us);
  cv_.notify_all();
}

// Blocked sleepers return with the clock still short of their wake time. Nothing sets free_ back.
void StepClock::free_run() {
  std::lock_guard lock(mu_);
  free_ = true;
  cv_.notify_all();
}

// ---- QuietTracker ----------------------------------------------------------------------------

uint64_t QuietTracker::mark() {
  std::lock_guard lock(mu_);
  return ++marks_;
}

bool QuietTracker::quiet_since(uint64_t ticket) const {
  std::lock_guard lock(mu_);
  return quiet_ >= ticket || readers_ == 0;
}

// Say mark() gave 3 while a read numbered 2 was under way. That read coming back empty sets quiet_
// to 2, which is not enough, as it may have looked before the bytes arrived; the next read takes 3
// and ends the wait. False means that kWaitCap ran out.
bool QuietTracker::wait_quiet(uint64_t ticket) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kWaitCap, [&] { return quiet_ >= ticket || readers_ == 0; });
}

uint64_t QuietTracker::read_begins() {
  std::lock_guard lock(mu_);
  return marks_;
}

void QuietTracker::read_came_back_empty(uint64_t seq) {
  std::lock_guard lock(mu_);
  // The maximum keeps a slow read with an older number from lowering what a later one has proved.
  quiet_ = std::max(quiet_, seq);
  cv_.notify_all();
}

void QuietTracker::note_write() {
  std::lock_guard lock(mu_);
  ++writes_;
}

uint64_t QuietTracker::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

void QuietTracker::reader_alive(int delta) {
  std::lock_guard lock(mu_);
  readers_ += delta;
  // The last reader going away must wake wait_quiet(), which would otherwise sit out its cap.
  cv_.notify_all();
}

namespace {

class TrackedReader final : public PortReader {
 public:
  TrackedReader(std::unique_ptr<PortReader> inner, std::shared_ptr<QuietTracker> tracker)
      : inner_(std::move(inner)), tracker_(std::move(tracker)) {
    tracker_->reader_alive(+1);
  }
  ~TrackedReader() override { tracker_->reader_alive(-1); }
  Result<size_t, IoError> read(std::span<uint8_t> buf) override {
    // Taken before the inner read. Taken afterwards, the number could include a mark set during
    // the read and vouch for bytes that read did not see.
    const uint64_t seq = tracker_->read_begins();
    auto r = inner_->read(buf);
    // Failures count as empty too, since a timeout is how the scripted reader reports that nothing
    // came.
    if (!r.ok() || *r == 0) tracker_->read_came_back_empty(seq);
    return r;
  }

 private:
  std::unique_ptr<PortReader> inner_;
  std::shared_ptr<QuietTracker> tracker_;
};

class TrackedWriter final : public PortWriter {
 public:
  TrackedWriter(std::unique_ptr<PortWriter> inner, std::shared_ptr<QuietTracker> tracker,
                std::function<void(std::string_view)> on_write)
      : inner_(std::move(inner)), tracker_(std::move(tracker)), on_write_(std::move(on_write)) {}
  Result<void, IoError> write_all(std::span<const uint8_t> bytes) override {
    auto r = inner_->write_all(bytes);
    // Counted after the inner write, failed ones included. Answers that a scripted port's respond
    // queued are then in place before Driver can see the new count.
    tracker_->note_write();
    if (r.ok() && on_write_) on_write_(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return r;
  }
  Result<void, IoError> flush() override { return inner_->flush(); }

 private:
  std::unique_ptr<PortWriter> inner_;
  std::shared_ptr<QuietTracker> tracker_;
  std::function<void(std::string_view)> on_write_;
};

}  // namespace

PortOpener tracked_opener(PortOpener inner, std::shared_ptr<QuietTracker> tracker,
                          std::function<void(std::string_view)> on_write) {
  return [inner = std::move(inner), tracker = std::move(tracker),
          on_write = std::move(on_write)](const std::string& path) -> Result<PortHalves, IoError> {
    auto opened = inner(path);
    if (!opened.ok()) return fail_with(opened.error());
    PortHalves halves;
    halves.reader = std::make_unique<TrackedReader>(std::move(opened->reader), tracker);
    halves.writer = std::make_unique<TrackedWriter>(std::move(opened->writer), tracker, on_write);
    return halves;
  };
}

// ---- ScriptedPort ----------------------------------------------------------------------------

struct ScriptedPort::Channel {
  // A channel belongs to one open. After an unplug and a reopen the old halves keep failing on
  // theirs, while the new ones start with another queue.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<char> queue;
  bool unplugged = false;
};

namespace {

class ScriptedReader final : public PortReader {
 public:
  explicit ScriptedReader(std::shared_ptr<ScriptedPort::Channel> ch) : ch_(std::move(ch)) {}
  Result<size_t, IoError> read(std::span<uint8_t> buf) override {
    std::unique_lock lock(ch_->mu);
    ch_->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return ch_->unplugged || !ch_->queue.empty(); });
    // Checked before the queue, so bytes still waiting at the unplug are lost.
    if (ch_->unplugged) return fail_with(io_error(IoKind::Other, "Input/output error (os error 5)"));
    if (ch_->queue.empty()) return fail_with(io_error(IoKind::TimedOut, "Operation timed out"));
    size_t n = 0;
    // Bytes of several offers run together up to the buffer size: 300 queued bytes and a 256-byte
    // buffer give reads of 256 and 44.
    while (n < buf.size() && !ch_->queue.empty()) {
      buf[n++] = static_cast<uint8_t>(ch_->queue.front());
      ch_->queue.pop_front();
    }
    return n;
  }

 private:
  std::shared_ptr<ScriptedPort::Channel> ch_;
};

}  // namespace

// Stands outside the unnamed namespace because the header's friend declaration names this class,
// which lets it call record_write().
class ScriptedWriter final : public PortWriter {
 public:
  ScriptedWriter(std::shared_ptr<ScriptedPort> port, std::shared_ptr<ScriptedPort::Channel> ch)
      : port_(std::move(port)), ch_(std::move(ch)) {}
  Result<void, IoError> write_all(std::span<const uint8_t> bytes) override {
    {
      // The lock ends with this block, because respond may call offer() or unplug(), which take
      // the same mutex.
      std::lock_guard lock(ch_->mu);
      if (ch_->unplugged) return fail_with(io_error(IoKind::Other, "Input/output error (os error 5)"));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A refused write is neither recorded nor answered. The callbacks get the bare payload, while
    // writes() keeps the whole frame.
    if (port_->fail_write && port_->fail_write(payload_of(text))) {
      return fail_with(io_error(IoKind::Other, "Resource temporarily unavailable (os error 11)"));
    }
    port_->record_write(text);
    if (port_->respond) port_->respond(payload_of(text));
    return {};
  }
  Result<void, IoError> flush() override { return {}; }

 private:
  std::shared_ptr<ScriptedPort> port_;
  std::shared_ptr<ScriptedPort::Channel> ch_;
};

PortOpener ScriptedPort::opener() {
  std::shared_ptr<ScriptedPort> self = shared_from_this();
  return [self](const std::string&) -> Result<PortHalves, IoError> {
    std::lock_guard lock(self->mu_);
    // Logged before the failure check, so refused attempts show in open_times() and opens() as
    // well.
    self->open_times_.push_back(self->clock_->now_us());
    if (self->fail_text_) return fail_with(io_error(IoKind::Other, *self->fail_text_));
    auto ch = std::make_shared<Channel>();
    // Like a real modem after an open: a line of noise, which the link discards.
    const std::string noise = std::string("\x00\x7f~", 3) + "\r\n";
    ch->queue.insert(ch->queue.end(), noise.begin(), noise.end());
    self->current_ = ch;
    PortHalves halves;
    halves.reader = std::make_unique<ScriptedReader>(ch);
    halves.writer = std::make_unique<ScriptedWriter>(self, ch);
    return halves;
  };
}

void ScriptedPort::offer(std::string_view bytes) {
  // The channel is copied out and mu_ released before the channel's own mutex is taken. With no
  // port open the bytes are dropped.
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    ch = current_;
  }
  if (!ch) return;
  std::lock_guard lock(ch->mu);
  ch->queue.insert(ch->queue.end(), bytes.begin(), bytes.end());
  ch->cv.notify_all();
}

void ScriptedPort::unplug() {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    // Clearing current_ makes later offers vanish until the next open.
    ch = std::exchange(current_, nullptr);
  }
  if (!ch) return;
  std::lock_guard lock(ch->mu);
  ch->unplugged = true;
  ch->cv.notify_all();
}

void ScriptedPort::fail_opens(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fail_text_ = std::move(text);
}

std::vector<ScriptedPort::Write> ScriptedPort::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<int64_t> ScriptedPort::open_times() const {
  std::lock_guard lock(mu_);
  return open_times_;
}

int ScriptedPort::opens() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_times_.size());
}

void ScriptedPort::record_write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  writes_.push_back(Write{clock_->now_us(), std::string(bytes)});
}

// ---- Driver ----------------------------------------------------------------------------------

bool Driver::run_until(const std::function<bool()>& done, int max_steps) {
  for (int i = 0; i < max_steps; ++i) {
    // When no thread sleeps within the cap, the condition alone decides the result.
    if (!clock->wait_sleepers(1)) return done();
    const bool offered = modem && modem();
    if (quiet && (offered || quiet->writes() != seenWrites)) {
      // Read before waiting, so a write made during the wait still differs on the next turn and
      // gets a wait of its own. The mark follows modem(), so its ticket covers the bytes just
      // offered.
      seenWrites = quiet->writes();
      if (!quiet->wait_quiet(quiet->mark())) return false;
    }
    // Tested before the step, so on success the clock still shows the moment at which the
    // condition was found true.
    if (done()) return true;
    clock->step();
  }
  return false;
}

std::shared_ptr<Link> session_link(Engine& engine) {
  std::shared_ptr<PollSession> session;
  {
    // The copied pointer keeps the session alive once session_mu is released, so link_mu is not
    // taken inside it.
    std::lock_guard lock(engine.session_mu);
    session = engine.session;
  }
  if (!session) return nullptr;
  std::lock_guard lock(session->link_mu);
  return session->link;
}

// ---- frames, engines, logs -------------------------------------------------------------------

uint16_t crc16_arc(std::string_view bytes) {
  uint16_t crc = 0;
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xE9 would be sign-extended without the cast and flip
    // the upper half of crc too.
    crc ^= static_cast<uint8_t>(c);
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

std::string frame(std::string_view payload) {
  char crc[5];
  // The sum leaves out the braces, and %04x keeps leading zeros: an empty payload gives "{}0000"
  // and the line end.
  snprintf(crc, sizeof crc, "%04x", crc16_arc(payload));
  return "{" + std::string(payload) + "}" + crc + "\r\n";
}

std::string payload_of(std::string_view written) {
  const size_t open = written.find('{');
  // Searching from the opening brace skips a stray "}" ahead of it: "}{ab}" yields "ab".
  const size_t close = written.find('}', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(written);
  return std::string(written.substr(open + 1, close - open - 1));
}

std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelmar-engine-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  return made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
}

std::shared_ptr<Engine> make_engine(std::shared_ptr<Clock> clock, PortOpener opener, EngineData data) {
  if (data.dataDir.empty()) data.dataDir = temp_dir();
  if (!opener) {
    opener = [](const std::string&) -> Result<PortHalves, IoError> {
      return fail_with(io_error(IoKind::Other, "No such file or directory (os error 2)"));
    };
  }
  auto logger = std::make_unique<Logger>(std::nullopt, clock);
  return std::make_shared<Engine>(std::move(data), std::move(logger), std::move(opener), HttpAgent{}, clock);
}

DirGuard::~DirGuard() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::vector<std::string> log_lines(Engine& engine) {
  std::vector<std::string> out;
  for (const LogEntry& e : engine.log().entries()) out.push_back(std::string(level_name(e.level)) + " " + e.message);
  return out;
}

size_t count_lines(Engine& engine, std::string_view line) {
  size_t n = 0;
  for (const std::string& l : log_lines(engine)) n += (l == line);
  return n;
}

int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    // A thread that ended after readdir leaves the line empty. A name over 15 bytes matches
    // nothing, as the kernel cuts what it reports.
    std::getline(comm, line);
    n += (line == name);
  }
  closedir(dir);
  return n;
}

}  // namespace pelmar::test
