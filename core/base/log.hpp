// The program's one log: each entry goes to pelmar.log (rotated past 5 MiB), to an in-memory
// ring of the last 5000 entries, and to an optional sink. One entry's message is at most 4096
// bytes (a longer one is cut and says so), so the ring's memory is bounded by its entries.
// Never fails towards its callers.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/types.hpp"

namespace pelmar {

inline constexpr size_t kLogRingSize = 5000;
inline constexpr uint64_t kLogRotateBytes = 5ull * 1024 * 1024;
// The longest message an entry keeps, marker included: the ring is bounded in entries, and a
// message of any size would defeat that (the page's `log` command passes its text on whole).
// A longer message keeps its start, cut between characters, and ends "… (cut from N bytes)".
inline constexpr size_t kMaxLogMessageBytes = 4096;

using LogSink = std::function<void(const LogEntry&)>;

class Logger {
 public:
  // Opens `file` for appending (created 0600, an existing one narrowed to 0600, never through a
  // link and only when it is a regular file); on failure the logger runs without a file and
  // reports nothing itself. No file at all when `file` is empty. A message's control characters
  // and backslashes are escaped in the file line only: the ring and the sink keep the text.
  explicit Logger(std::optional<std::filesystem::path> file, std::shared_ptr<Clock> clock = system_clock());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(LogLevel level, std::string message);
  void info(std::string m) { log(LogLevel::Info, std::move(m)); }
  void success(std::string m) { log(LogLevel::Success, std::move(m)); }
  void warn(std::string m) { log(LogLevel::Warn, std::move(m)); }
  void error(std::string m) { log(LogLevel::Error, std::move(m)); }

  // A copy of the ring, oldest first.
  std::vector<LogEntry> entries() const;
  // Replaces the sink (called under the sink lock; it must not log through this logger).
  void set_sink(LogSink sink);
  bool has_file() const;
  // The log file's name held something other than a regular file (a link, a FIFO, a folder),
  // so the logger runs without a file.
  bool file_refused() const;

 private:
  struct LogFile;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex ring_mu_;
  std::deque<LogEntry> ring_;
  mutable std::mutex file_mu_;
  std::unique_ptr<LogFile> file_;
  bool file_refused_ = false;
  std::mutex sink_mu_;
  LogSink sink_;
};

// The sink the application installs: copies each entry and hands it to the listener.
LogSink log_sink_adapter(std::shared_ptr<Listener> listener);

}  // namespace pelmar
