/*
 * Reads a port on its own thread while other threads write and query through shared state. The
 * loop in read_lines sends each chunk either to the line assembler and sink or, in command mode,
 * to the reply buffer. The thread owns Shared jointly but holds the Link only weakly, so a Link
 * can be destroyed while its reader still runs. A stop request or a fatal read error ends the
 * loop, after which reader_main marks the link closed and gives up both port halves.
 */
#include "core/link/link.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "core/base/text.hpp"
#include "core/link/frame.hpp"

namespace pelmar {

namespace {

constexpr size_t kReadChunk = 256;
// Pause after an empty read, so a reader that returns 0 at once does not spin.
constexpr auto kIdleSleep = std::chrono::milliseconds(10);
const char* const kPortClosed = "the port is closed";

}  // namespace

// Owned by both the Link and its reader thread, so it lives until the later of the two lets go.
struct Link::Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> open{true};

  mutable std::mutex reply_mu;
  std::string reply;

  mutable std::mutex error_mu;
  std::optional<std::string> error;

  // Every write goes through this lock. The writer is released (the port's write half closes)
  // when the reader ends, so a lost or stopped port is given back at once.
  std::mutex writer_mu;
  std::unique_ptr<PortWriter> writer;

  // Waits for a write in progress before destroying the writer. A repeated call finds it empty and
  // does nothing.
  void release_writer() {
    std::lock_guard lock(writer_mu);
    writer.reset();
  }
};

// The terminator is tested before the limit: 4095 bytes of text plus CR LF make 4097 and still
// complete. A lone CR or LF stays part of the line.
bool LineAssembler::push(uint8_t byte) {
  buf_.push_back(static_cast<char>(byte));
  const size_t n = buf_.size();
  if (n >= 2 && buf_[n - 2] == '\r' && buf_[n - 1] == '\n') {
    done_.swap(buf_);
    buf_.clear();
    return true;
  }
  if (n > kMaxLine) buf_.clear();
  return false;
}

namespace {

void name_this_thread(const std::string& name) {
  // Linux refuses thread names longer than 15 bytes. "serial-read " takes 12 of them, leaving
  // three for the path.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Errors that only mean nothing arrived this time. The loop retries after them and so gets to look
// at the stop flag even on a quiet port.
bool harmless(IoKind kind) {
  return kind == IoKind::WouldBlock || kind == IoKind::TimedOut || kind == IoKind::Interrupted;
}

void set_error(Link::Shared& shared, std::string text) {
  std::lock_guard lock(shared.error_mu);
  shared.error = std::move(text);
}

void deliver(const LineSink& sink, std::string_view line) {
  try {
    if (sink) sink(line);
  } catch (...) {
    // A line whose handling failed is dropped; the link goes on reading.
  }
}

void read_lines(PortReader& reader, Link::Shared& shared, const std::weak_ptr<Link>& link,
                const LineSink& sink) {
  std::array<uint8_t, kReadChunk> chunk{};
  LineAssembler lines;
  uint64_t count = 0;
  while (!shared.stop.load()) {
    auto got = reader.read(chunk);
    if (!got) {
      if (harmless(got.error().kind)) continue;
      set_error(shared, got.error().text);
      return;
    }
    const size_t n = std::min(*got, chunk.size());
    if (n == 0) {
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    bool command_mode = false;
    // The locked pointer may briefly be the last owner, in which case ~Link runs on this very
    // thread. The flag is sampled once per chunk, so a chunk goes wholly to one side.
    if (auto owner = link.lock()) command_mode = owner->in_command_mode();
    if (command_mode) {
      std::string text = latin1_to_utf8(
          std::string_view(reinterpret_cast<const char*>(chunk.data()), n));
      std::lock_guard lock(shared.reply_mu);
      shared.reply.append(text);
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      if (!lines.push(chunk[i])) continue;
      // The first line after an open is usually the tail of whatever the modem sent before;
      // it is kept only when it is a whole, valid frame.
      if (count > 0 || parse_frame(lines.line()).ok()) deliver(sink, lines.line());
      // Dropped lines count too, so just the first completed line has to pass the frame test.
      ++count;
    }
  }
}

// Takes its arguments by value so that it depends on no caller's lifetime. It catches everything
// because an exception leaving a thread function ends the process.
void reader_main(std::unique_ptr<PortReader> reader, std::shared_ptr<Link::Shared> shared,
                 std::weak_ptr<Link> link, LineSink sink, std::string name) {
  try {
    name_this_thread(name);
    read_lines(*reader, *shared, link, sink);
  } catch (const std::exception& e) {
    set_error(*shared, e.what());
  } catch (...) {
    set_error(*shared, "the serial reader failed");
  }
  // The flag falls before the writer goes, so new writes are refused early; one already past that
  // check finds the writer gone under the lock.
  shared->open.store(false);
  shared->release_writer();
  reader.reset();
  sink = nullptr;
}

}  // namespace

Link::~Link() {
  if (shared_) shared_->stop.store(true);
  // Never join here: the last holder may be the reader itself. The reader owns everything it
  // needs and ends within one read time-out.
  if (reader_ && reader_->joinable()) reader_->detach();
}

bool Link::is_open() const { return shared_->open.load(); }

bool Link::closed() const { return shared_->stop.load() || !shared_->open.load(); }

std::optional<std::string> Link::error() const {
  std::lock_guard lock(shared_->error_mu);
  return shared_->error;
}

std::string Link::take_reply() {
  std::lock_guard lock(shared_->reply_mu);
  std::string out;
  out.swap(shared_->reply);
  return out;
}

std::string Link::peek_reply() const {
  std::lock_guard lock(shared_->reply_mu);
  return shared_->reply;
}

Result<std::shared_ptr<Link>, IoError> open_link(const PortOpener& opener, const std::string& path,
                                                 LineSink sink) {
  auto halves = opener(path);
  if (!halves) return fail_with(halves.error());

  // The constructor is private and open to this friend only, which std::make_shared could not use.
  std::shared_ptr<Link> link(new Link());
  link->path_ = path;
  link->shared_ = std::make_shared<Link::Shared>();
  link->shared_->writer = std::move(halves->writer);

  try {
    std::thread thread(reader_main, std::move(halves->reader), link->shared_, std::weak_ptr<Link>(link),
                       std::move(sink), "serial-read " + path);
    std::lock_guard lock(link->thread_mu_);
    link->reader_ = std::move(thread);
  } catch (const std::system_error& e) {
    // No reader thread exists to do this clean-up, so it happens here.
    link->shared_->open.store(false);
    link->shared_->release_writer();
    return fail_with(io_error(IoKind::Other, e.code().message()));
  }
  return link;
}

Result<void, IoError> write_line(Link& link, std::string_view bytes) {
  Link::Shared& shared = *link.shared_;
  if (!shared.open.load()) return fail_with(io_error(IoKind::NotConnected, kPortClosed));
  // Held until the flush is done, so lines from two threads cannot interleave.
  std::lock_guard lock(shared.writer_mu);
  // Checked again under the lock, since the reader may have ended after the first test.
  if (!shared.writer) return fail_with(io_error(IoKind::NotConnected, kPortClosed));
  auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (auto written = shared.writer->write_all(data); !written) return written;
  return shared.writer->flush();
}

void close_link(Link& link) {
  link.shared_->stop.store(true);
  {
    std::lock_guard lock(link.thread_mu_);
    std::optional<std::thread> thread = std::move(link.reader_);
    // A moved-from optional still holds a value; clearing it lets a second close_link find no
    // thread.
    link.reader_.reset();
    if (thread && thread->joinable()) {
      // A sink may call close_link on the reader thread, which cannot join itself.
      if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();
      } else {
        thread->join();
      }
    }
  }
  // Needed after the detach above, where the reader has not yet reached its own release.
  link.shared_->release_writer();
}

}  // namespace pelmar
