// One open connection to the radio modem: the port's halves, a reader thread that splits the
// byte stream into lines, a locked writer, and the flags through which the engine sees whether
// the modem is still there and whether an AT exchange owns the line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/link/port.hpp"

namespace pelmar {

// Receives each complete line (CR LF included) on the reader thread.
using LineSink = std::function<void(std::string_view line)>;

// Collects bytes into CR LF terminated lines. A line that grows past kMaxLine bytes without
// its CR LF is dropped, so a line of up to kMaxLine + 1 bytes (CR LF included) is handed on.
class LineAssembler {
 public:
  static constexpr size_t kMaxLine = 4096;
  LineAssembler() { buf_.reserve(128); }
  // Adds one byte; returns true when it completed a line, which line() then holds until the
  // next push.
  bool push(uint8_t byte);
  std::string_view line() const { return done_; }
  // Bytes of the unfinished line collected so far.
  size_t pending() const { return buf_.size(); }

 private:
  std::string buf_;
  std::string done_;
};

class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string& path() const { return path_; }
  // False once the reader thread has ended: the modem is lost or the link closed.
  bool is_open() const;
  bool in_command_mode() const { return command_mode_.load(); }
  // True from the moment close_link begins, or once the reader has ended: nothing more will be
  // read here, so a wait for a reply can end at once.
  bool closed() const;
  // The display text of the fatal read error that ended the reader, if any.
  std::optional<std::string> error() const;

  // The AT exchange owns these (see modem.hpp).
  std::atomic<bool>& command_mode_flag() { return command_mode_; }
  std::string take_reply();   // returns and clears the reply buffer
  std::string peek_reply() const;

  struct Shared;  // state shared with the reader thread

 private:
  friend Result<std::shared_ptr<Link>, IoError> open_link(const PortOpener&, const std::string&, LineSink);
  friend Result<void, IoError> write_line(Link&, std::string_view);
  friend void close_link(Link&);
  Link() = default;

  std::string path_;
  std::shared_ptr<Shared> shared_;
  std::mutex thread_mu_;
  std::optional<std::thread> reader_;
  std::atomic<bool> command_mode_{false};
};

// Opens the port through the opener and starts the reader thread "serial-read {path}" (the
// name cut to 15 bytes). The first complete line after the open is dropped unless it holds a
// valid frame; every other line goes to the sink. A fatal read error (the port hung up or
// failed) ends the reader: its text goes to error(), is_open() turns false and both halves of
// the port are released.
Result<std::shared_ptr<Link>, IoError> open_link(const PortOpener& opener, const std::string& path,
                                                 LineSink sink);
// Writes the bytes whole and flushes; "the port is closed" once the reader has ended.
Result<void, IoError> write_line(Link& link, std::string_view bytes);
// Stops and joins the reader thread and releases both halves of the port.
void close_link(Link& link);

}  // namespace pelmar
