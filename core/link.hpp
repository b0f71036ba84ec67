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

#include "core/port.hpp"

namespace pelmar {

// Receives each complete line (CR LF included) on the reader thread.
using LineSink = std::function<void(std::string_view line)>;

class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string& path() const { return path_; }
  // False once the reader thread has ended: the modem is lost or the link closed.
  bool is_open() const { return open_->load(); }
  bool in_command_mode() const { return command_mode_.load(); }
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
  std::shared_ptr<std::atomic<bool>> open_;
  std::mutex writer_mu_;
  std::unique_ptr<PortWriter> writer_;
  std::mutex thread_mu_;
  std::optional<std::thread> reader_;
  std::atomic<bool> command_mode_{false};
};

// Opens the port through the opener and starts the reader thread "serial-read {path}".
Result<std::shared_ptr<Link>, IoError> open_link(const PortOpener& opener, const std::string& path,
                                                 LineSink sink);
// Writes the bytes whole and flushes; "the port is closed" once the reader has ended.
Result<void, IoError> write_line(Link& link, std::string_view bytes);
// Stops and joins the reader thread; closes the port.
void close_link(Link& link);

// The timer numbers first..last (both included), ascending, that are not in `known`;
// next() gives one at a time and none when the range is used up.
class UnknownNumbers {
 public:
  UnknownNumbers(uint32_t first, uint32_t last, std::vector<uint32_t> known);
  std::optional<uint32_t> next_unknown_number();

 private:
  uint64_t cursor_;
  uint64_t last_;
  std::vector<uint32_t> known_;
};

}  // namespace pelmar
