#include "core/base/log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "core/base/json_text.hpp"

namespace pelmar {

namespace {

// How opening the log file went: the descriptor (or -1), and whether the name held something
// other than a regular file, which is refused rather than written to.
struct Opened {
  int fd = -1;
  bool not_regular = false;
};

// Private, never through a link, and only a regular file: a link planted under the log's name
// would have the program append to whatever it points at, and a FIFO would block the open (or
// every write) until someone reads it. An existing file others could read is narrowed to 0600.
Opened open_for_append(const std::filesystem::path& path) {
  Opened out;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    struct stat st {};
    out.not_regular = ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.not_regular = true;
    ::close(fd);
    return out;
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  out.fd = fd;
  return out;
}

// The message as it goes into the file: one entry is one line whatever the text holds. Control
// characters are written visibly: line feed, carriage return and tab as \n, \r and \t, the
// other C0 characters and DEL as \xNN, and the C1 controls and the Unicode line and paragraph
// separators (which some readers break lines at) as \uNNNN. The backslash that starts each of
// these is itself written as \\, so a text that only looks like an escape reads back as itself.
// Everything else is kept as it is.
std::string file_text(const std::string& message) {
  auto special = [&](size_t i) -> size_t {  // the length of a sequence to escape at i, or 0
    auto b = static_cast<unsigned char>(message[i]);
    if (b < 0x20 || b == 0x7F || b == '\\') return 1;
    if (b == 0xC2 && i + 1 < message.size()) {
      auto c = static_cast<unsigned char>(message[i + 1]);
      if (c >= 0x80 && c <= 0x9F) return 2;
    }
    if (b == 0xE2 && i + 2 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x80) {
      auto c = static_cast<unsigned char>(message[i + 2]);
      if (c == 0xA8 || c == 0xA9) return 3;
    }
    return 0;
  };
  size_t i = 0;
  while (i < message.size() && special(i) == 0) ++i;
  if (i == message.size()) return message;

  std::string out(message, 0, i);
  out.reserve(message.size() + 16);
  while (i < message.size()) {
    size_t n = special(i);
    if (n == 0) {
      out.push_back(message[i++]);
      continue;
    }
    auto b = static_cast<unsigned char>(message[i]);
    if (n == 1) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default: out += fmt::format("\\x{:02x}", b);
      }
    } else if (n == 2) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(message[i + 1]));
    } else {
      out += fmt::format("\\u{:04x}", 0x2000 + (static_cast<unsigned char>(message[i + 2]) - 0x80));
    }
    i += n;
  }
  return out;
}

// A message longer than kMaxLogMessageBytes as a new text of at most that size: as many whole
// characters from its start as leave room for the marker, then the marker. Ill-formed bytes
// are taken as they come, each maximal ill-formed run as one unit, so no well-formed sequence
// is ever split.
std::string cut_message(const std::string& message) {
  const std::string marker = fmt::format("\u2026 (cut from {} bytes)", message.size());
  const size_t room = kMaxLogMessageBytes - marker.size();
  const auto* begin = reinterpret_cast<const unsigned char*>(message.data());
  const auto* end = begin + message.size();
  size_t kept = 0;
  while (kept < message.size()) {
    int n = utf8_sequence(begin + kept, end);
    size_t unit = static_cast<size_t>(n > 0 ? n : -n);
    if (kept + unit > room) break;
    kept += unit;
  }
  // Built anew: a message cut in place would keep its whole buffer.
  std::string out;
  out.reserve(kept + marker.size());
  out.append(message, 0, kept);
  out += marker;
  return out;
}

// Appends every byte; an error loses the line on disk only.
void append_all(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// "2025-06-01 14:03:07.120" in the local time zone.
std::string local_stamp(int64_t us) {
  int64_t secs = us / 1'000'000;
  int64_t rest = us % 1'000'000;
  if (rest < 0) {
    secs -= 1;
    rest += 1'000'000;
  }
  std::tm tm = local_tm(secs);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, rest / 1000);
}

}  // namespace

struct Logger::LogFile {
  std::filesystem::path path;
  int fd = -1;
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

Logger::Logger(std::optional<std::filesystem::path> file, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()) {
  if (file && !file->empty()) {
    Opened opened = open_for_append(*file);
    file_refused_ = opened.not_regular;
    if (opened.fd >= 0) {
      file_ = std::make_unique<LogFile>();
      file_->path = *file;
      file_->fd = opened.fd;
    }
  }
}

Logger::~Logger() = default;

void Logger::log(LogLevel level, std::string message) {
  try {
    if (message.size() > kMaxLogMessageBytes) message = cut_message(message);
    LogEntry entry{std::move(message), clock_->now_ms(), level};
    std::string line =
        fmt::format("{} {} {}\n", local_stamp(clock_->now_us()), level_name(level), file_text(entry.message));

    {
      std::lock_guard lock(file_mu_);
      if (file_) {
        append_all(file_->fd, line);
        struct stat st {};
        if (::fstat(file_->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kLogRotateBytes) {
          std::filesystem::path rotated = file_->path;
          rotated.replace_extension("log.1");
          (void)::rename(file_->path.c_str(), rotated.c_str());
          int fd = open_for_append(file_->path).fd;
          if (fd >= 0) {
            ::close(file_->fd);
            file_->fd = fd;
          }
        }
      }
    }

    {
      std::lock_guard lock(ring_mu_);
      ring_.push_back(entry);
      while (ring_.size() > kLogRingSize) ring_.pop_front();
    }

    {
      std::lock_guard lock(sink_mu_);
      if (sink_) sink_(entry);
    }
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

std::vector<LogEntry> Logger::entries() const {
  std::lock_guard lock(ring_mu_);
  return {ring_.begin(), ring_.end()};
}

void Logger::set_sink(LogSink sink) {
  LogSink old;
  {
    std::lock_guard lock(sink_mu_);
    old = std::exchange(sink_, std::move(sink));
  }
}

bool Logger::file_refused() const { return file_refused_; }

bool Logger::has_file() const {
  std::lock_guard lock(file_mu_);
  return file_ != nullptr;
}


LogSink log_sink_adapter(std::shared_ptr<Listener> listener) {
  return [listener = std::move(listener)](const LogEntry& entry) {
    if (listener && *listener) (*listener)(LogEntry{entry.message, entry.at, entry.level});
  };
}

}  // namespace pelmar
