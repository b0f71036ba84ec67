// The serial layer on a pseudo-terminal: the test plays the modem on the master side.
#include "core/link/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/link/frame.hpp"
#include "core/link/link.hpp"
#include "core/support/link_fakes.hpp"

namespace pelmar {
namespace {

using namespace std::string_literals;
using testing::LineLog;
using testing::wait_until;

// Each test gets a fresh pseudo-terminal pair. The code under test opens the slave by path_, while
// the fixture holds master_ to act as the modem and its own slave_ descriptor to inspect the
// terminal's settings. A descriptor that has been closed is set to -1, so that tests can hang up
// early and TearDown won't close it again.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // openpty writes the slave's path here without being told the size, so the buffer must be
    // roomy.
    char name[128] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
  }
  void TearDown() override {
    close_master();
    if (slave_ >= 0) ::close(slave_);
  }
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void master_write(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads from the master until `n` bytes have come or a generous cap has passed.
  std::string master_read(size_t n) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      // A time-out or a failed poll just tries again until the cap. A short result is returned as
      // it is and fails the caller's comparison.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t got = ::read(master_, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // The process's descriptors open on the pty's slave.
  std::vector<int> our_descriptors() {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      // Entries can vanish during the walk, such as the descriptor the walk itself uses, so an
      // unreadable link is skipped through the error code instead of throwing.
      std::error_code ec;
      auto target = std::filesystem::read_symlink(entry.path(), ec);
      int fd = std::stoi(entry.path().filename().string());
      // The fixture's own slave_ is open on the same path and must not be counted.
      if (!ec && target == path_ && fd != slave_) fds.push_back(fd);
    }
    return fds;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

TEST_F(PtyTest, OpensRawNineSixHundredEightNOneExclusive) {
  auto port = open_serial_port(path_);
  ASSERT_TRUE(port.ok()) << port.error().text;

  termios tio{};
  // Settings belong to the terminal, not to a descriptor, so slave_ shows what open_serial_port
  // set through its own.
  ASSERT_EQ(tcgetattr(slave_, &tio), 0);
  EXPECT_EQ(cfgetispeed(&tio), B9600);
  EXPECT_EQ(cfgetospeed(&tio), B9600);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  // With these off, CR and LF arrive untranslated, the XON and XOFF characters pass as data, and
  // the eighth bit is kept.
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  // With VMIN and VTIME both 0 the terminal itself never makes a read wait, so the pause measured
  // in the silent-read test comes from the reader.
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
  int exclusive = 0;
  ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);

  // Two descriptors (reader and writer), blocking again, not inherited by spawned processes.
  auto fds = our_descriptors();
  ASSERT_EQ(fds.size(), 2u);
  for (int fd : fds) {
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
}

TEST_F(PtyTest, MovesExactBytesBothWays) {
  auto port = open_serial_port(path_);
  ASSERT_TRUE(port.ok()) << port.error().text;

  const std::string out = "{TK 1 1}c12b\r\n+++ATHP\r";
  // The span only points into out, which must stay alive through the write.
  auto span = std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  ASSERT_TRUE(port->writer->write_all(span).ok());
  ASSERT_TRUE(port->writer->flush().ok());
  EXPECT_EQ(master_read(out.size()), out);

  // The s suffix keeps the NUL at the front. NUL, DEL and FF check that the raw settings hold for
  // bytes outside plain text.
  const std::string in = "\x00\x7F\xFF\r\n{AK 1}3ebc\r\n"s;
  master_write(in);
  std::string got;
  std::array<uint8_t, 256> buf{};
  // One read may bring part of the bytes or time out, so pieces are collected until the whole
  // input is there.
  ASSERT_TRUE(wait_until([&] {
    auto n = port->reader->read(buf);
    if (n.ok()) got.append(reinterpret_cast<const char*>(buf.data()), *n);
    return got.size() >= in.size();
  }));
  EXPECT_EQ(got, in);
}

TEST_F(PtyTest, SilentReadTimesOutAfterAboutFiftyMilliseconds) {
  auto port = open_serial_port(path_);
  ASSERT_TRUE(port.ok()) << port.error().text;
  std::array<uint8_t, 256> buf{};
  auto start = std::chrono::steady_clock::now();
  auto got = port->reader->read(buf);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, IoKind::TimedOut);
  // The lower bound leaves a little slack under 50 ms for timer rounding; the upper one is wide so
  // that a busy machine doesn't fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST_F(PtyTest, HangUpIsAFatalError) {
  auto port = open_serial_port(path_);
  ASSERT_TRUE(port.ok()) << port.error().text;
  ::close(slave_);
  // Marks the descriptor as closed, so TearDown doesn't close a number that may since have been
  // reused.
  slave_ = -1;
  close_master();

  std::array<uint8_t, 256> buf{};
  auto got = port->reader->read(buf);
  ASSERT_FALSE(got.ok());
  // Other is the kind that ends a link's reader, whereas TimedOut lets it carry on. A hang-up
  // reported as a time-out would leave the link open.
  EXPECT_EQ(got.error().kind, IoKind::Other);
  EXPECT_EQ(got.error().text, "the device was disconnected");

  const uint8_t byte = 'x';
  auto written = port->writer->write_all(std::span(&byte, 1));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text, "Input/output error");
}

TEST_F(PtyTest, OpenFailuresCarryTheSystemText) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("pelmar-serial-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is opened as a port.
  std::ofstream(dir / "plain") << "not a tty";

  // Held through a pointer so that reset() can release the port in mid-test.
  auto held = std::make_unique<Result<PortHalves, IoError>>(open_serial_port(path_));
  ASSERT_TRUE(held->ok()) << held->error().text;

  // The rows fail for different reasons: nothing at the path, a directory, a file that opens but
  // isn't a terminal, and a terminal already in use.
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"/dev/pelmar-no-such-port", "No such file or directory"},
      {dir.string(), "Is a directory"},
      {(dir / "plain").string(), "Inappropriate ioctl for device"},
      {path_, "Device or resource busy"},  // held above; the lock holds even against root
  };
  for (const auto& c : cases) {
    auto got = open_serial_port(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().text, c.text) << c.path;
  }
  std::filesystem::remove_all(dir);

  held.reset();
  // Succeeds only if dropping the halves also gave up the exclusive hold that made the last row
  // fail.
  EXPECT_TRUE(open_serial_port(path_).ok());
}

// The whole link over the pty: the reader thread, framing and the hang-up.
TEST_F(PtyTest, LinkReadsLinesWritesFramesAndNoticesTheHangUp) {
  LineLog log;
  std::string thread_name;
  // The sink runs on the reader thread while the test reads thread_name on its own, so both sides
  // take this lock.
  std::mutex name_mu;
  LineSink sink = [&](std::string_view line) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(name_mu);
      thread_name = name;
    }
    // Logged after the name is stored, so once wait_for_count sees the line, thread_name is
    // already set.
    log.sink()(line);
  };
  auto link = open_link(open_serial_port, path_, sink);
  ASSERT_TRUE(link.ok()) << link.error().text;

  // The noise line is dropped as the first after opening, which leaves one delivered line to wait
  // for.
  master_write("\x00\x7F~\r\n{AK 1}3ebc\r\n"s);
  ASSERT_TRUE(log.wait_for_count(1));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"{AK 1}3ebc\r\n"});
  {
    std::lock_guard lock(name_mu);
    // Linux keeps at most 15 characters of a thread name. "serial-read " takes 12, so three
    // characters of the path remain, as in "serial-read /de".
    EXPECT_EQ(thread_name, ("serial-read " + path_).substr(0, 15));
  }

  ASSERT_TRUE(send_framed(**link, "TK 1 1").ok());
  // 14 bytes are eight for "{TK 1 1}", four CRC digits and CR LF.
  EXPECT_EQ(master_read(14), "{TK 1 1}c12b\r\n");

  ::close(slave_);
  slave_ = -1;
  close_master();
  ASSERT_TRUE(wait_until([&] { return !(*link)->is_open(); }));
  EXPECT_EQ((*link)->error(), "the device was disconnected");
  auto written = write_line(**link, "x");
  ASSERT_FALSE(written.ok());
  // The link itself refuses the write, so the kind is NotConnected and not the system error a
  // hung-up port would give.
  EXPECT_EQ(written.error().kind, IoKind::NotConnected);
  EXPECT_EQ(written.error().text, "the port is closed");
  EXPECT_TRUE(our_descriptors().empty());  // both halves released at once
  close_link(**link);
}

TEST_F(PtyTest, CloseLinkReleasesThePortForTheNextOpen) {
  auto link = open_link(open_serial_port, path_, nullptr);
  ASSERT_TRUE(link.ok()) << link.error().text;
  close_link(**link);
  EXPECT_FALSE((*link)->is_open());
  // The link object still exists, yet the port is free again.
  EXPECT_TRUE(our_descriptors().empty());
  // The first link object is still alive here. Had close_link left its descriptors open, this open
  // would fail with "Device or resource busy".
  auto again = open_link(open_serial_port, path_, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().text;
  close_link(**again);
}

}  // namespace
}  // namespace pelmar
