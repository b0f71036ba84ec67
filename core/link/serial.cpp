/*
 * Opens a serial device and splits it into a reader and a writer half. The port is locked,
 * configured and switched to blocking before the halves are made, and each half owns and closes
 * its own descriptor. Reads wait in poll for a bounded time, while writes loop until all bytes are
 * accepted. System errors pass through system_error, whose kind tells the link's reader whether to
 * retry or give up.
 */
#include "core/link/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelmar {

namespace {

// Also bounds how long a quiet reader takes to notice that it should stop.
constexpr int kReadTimeoutMs = 50;
constexpr int kWriteWaitMs = 1000;

std::string system_text(int err) {
  char buf[256];
  // The returned pointer is used, not buf: the GNU strerror_r may return a constant string and
  // leave buf untouched.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// The three named kinds are those the link's reader retries; whatever falls to Other ends it.
IoError system_error(int err) {
  switch (err) {
    case EAGAIN: return io_error(IoKind::WouldBlock, system_text(err));
    case EINTR: return io_error(IoKind::Interrupted, system_text(err));
    case ETIMEDOUT: return io_error(IoKind::TimedOut, system_text(err));
    default: return io_error(IoKind::Other, system_text(err));
  }
}

IoError disconnected() { return io_error(IoKind::Other, "the device was disconnected"); }

class SerialReader final : public PortReader {
 public:
  explicit SerialReader(int fd) : fd_(fd) {}
  ~SerialReader() override { ::close(fd_); }

  Result<size_t, IoError> read(std::span<uint8_t> buf) override {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, kReadTimeoutMs);
    if (ready < 0) return fail_with(system_error(errno));
    // Reported as an error, not as 0 bytes, so the link's reader polls again without its idle
    // sleep.
    if (ready == 0) return fail_with(system_error(ETIMEDOUT));
    if (p.revents & POLLNVAL) return fail_with(system_error(EBADF));
    const bool hung_up = (p.revents & (POLLHUP | POLLERR)) != 0;
    // Input is looked at before the hang-up, so bytes that arrived before a disconnect are still
    // delivered.
    if (!(p.revents & POLLIN)) {
      if (hung_up) return fail_with(disconnected());
      return size_t{0};
    }
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return fail_with(system_error(errno));
    // Readable with nothing to read: the other end has gone away.
    if (n == 0 && hung_up) return fail_with(disconnected());
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

class SerialWriter final : public PortWriter {
 public:
  explicit SerialWriter(int fd) : fd_(fd) {}
  ~SerialWriter() override { ::close(fd_); }

  Result<void, IoError> write_all(std::span<const uint8_t> bytes) override {
    size_t done = 0;
    // A partial write moves done forward: if 12 of 20 bytes are taken, the next call offers the
    // last 8.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd_, POLLOUT, 0};
          // The limit applies to each wait for room, not to the whole write.
          int ready = ::poll(&p, 1, kWriteWaitMs);
          if (ready == 0) return fail_with(system_error(ETIMEDOUT));
          if (ready < 0 && errno != EINTR) return fail_with(system_error(errno));
          continue;
        }
        return fail_with(system_error(errno));
      }
      if (n == 0) return fail_with(io_error(IoKind::Other, "failed to write whole buffer"));
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Result<void, IoError> flush() override {
    // Waits until the output has been transmitted, starting again when a signal interrupts it.
    while (::tcdrain(fd_) < 0) {
      if (errno != EINTR) return fail_with(system_error(errno));
    }
    return {};
  }

 private:
  int fd_;
};

// Raw 9600 8N1 without flow control; reads return what is there (the wait is done by poll).
bool configure(int fd) {
  termios tio{};
  // Starts from the current settings so that fields not changed below keep their values.
  if (::tcgetattr(fd, &tio) < 0) return false;
  ::cfmakeraw(&tio);
  // CSIZE is a multi-bit field and must be cleared before CS8 is set.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at 0 a read returns at once, even on the blocking descriptor.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B9600) < 0 || ::cfsetospeed(&tio, B9600) < 0) return false;
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

Result<PortHalves, IoError> open_serial_port(const std::string& path) {
  // Non-blocking so that a missing carrier cannot hold up the open; close-on-exec so that
  // spawned processes do not keep the port.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_with(system_error(errno));

  // The error arrives by value, taken before close can overwrite errno.
  auto give_up = [fd](int err) {
    ::close(fd);
    return fail_with(system_error(err));
  };
  // The kernel's exclusive mode does not hold against root; the lock does.
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) return give_up(errno == EWOULDBLOCK ? EBUSY : errno);
  if (::ioctl(fd, TIOCEXCL) < 0) return give_up(errno);
  if (!configure(fd)) return give_up(errno);
  // Non-blocking mode was wanted for the open alone; from here a write waits in the kernel for
  // room.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return give_up(errno);

  // The duplicate shares the open file and its lock, so the port stays taken until both halves are
  // destroyed.
  int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) return give_up(errno);

  PortHalves halves;
  halves.reader = std::make_unique<SerialReader>(fd);
  halves.writer = std::make_unique<SerialWriter>(second);
  return halves;
}

}  // namespace pelmar
