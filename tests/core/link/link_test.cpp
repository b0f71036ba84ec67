// The link's reader thread over a scripted port, whose reads return exactly the queued chunks.
#include "core/link/link.hpp"

#include <gtest/gtest.h>

#include "core/link/frame.hpp"
#include "core/support/link_fakes.hpp"

namespace pelmar {
namespace {

using namespace std::string_literals;
using testing::LineLog;
using testing::ScriptedPort;
using testing::wait_until;

// The s suffix keeps the leading NUL; as a plain C string the constant would end there and be
// empty. The CR LF makes the noise one complete line that isn't a frame.
const std::string kNoise = "\x00\x7F~\r\n"s;
const std::string kAk1 = "{AK 1}3ebc\r\n";
const std::string kAk2 = format_frame("AK 2");

class LinkTest : public ::testing::Test {
 protected:
  // EXPECT is used because ASSERT can't return from a function with a result. The link is also
  // kept in links_, so TearDown closes it even when a test stops early; closing it twice is
  // allowed.
  std::shared_ptr<Link> open(LineSink sink) {
    auto link = open_link(port_->opener(), "/dev/ttyUSB0", std::move(sink));
    EXPECT_TRUE(link.ok());
    links_.push_back(*link);
    return *link;
  }
  void TearDown() override {
    for (auto& l : links_) close_link(*l);
  }

  LineLog log_;
  std::shared_ptr<ScriptedPort> port_ = ScriptedPort::make();
  std::vector<std::shared_ptr<Link>> links_;
};

TEST_F(LinkTest, FirstLineAfterEachOpenIsDroppedUnlessItIsAValidFrame) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> delivered;
  } cases[] = {
      {{kNoise, kAk1}, {kAk1}},
      {{kAk1, kAk2}, {kAk1, kAk2}},  // a real modem's first reply is kept
      {{"{AK 1}0000\r\n", kAk2}, {kAk2}},  // a bad CRC is not a valid frame
      {{"tail of an old line\r\n", "noise\r\n"}, {"noise\r\n"}},
  };
  for (const auto& c : cases) {
    LineLog log;
    auto link = open(log.sink());
    for (const auto& chunk : c.chunks) port_->push(chunk);
    // Lines are delivered on the reader's thread, so the log is compared only after the reader has
    // worked through the queued chunks.
    ASSERT_TRUE(port_->wait_idle());
    EXPECT_EQ(log.lines(), c.delivered);
    // Stops the reader before this round's log goes out of scope and before the next round opens
    // the same port.
    close_link(*link);
  }
}

TEST_F(LinkTest, ReopenDropsTheFirstLineAgain) {
  // Both opens write to the same log_, so noise let through after either one would show up as an
  // extra entry.
  port_->queue_on_open(kNoise);
  auto first = open(log_.sink());
  port_->push(kAk1);
  ASSERT_TRUE(port_->wait_idle());
  close_link(*first);

  auto second = open(log_.sink());
  port_->push(kAk2);
  ASSERT_TRUE(port_->wait_idle());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{kAk1, kAk2}));
}

TEST_F(LinkTest, AssemblesLinesAcrossReads) {
  auto link = open(log_.sink());
  // The cuts fall inside a payload, between CR and LF, and after the start of a following line.
  // The last line has a wrong CRC, "xx", yet is delivered: past the first line, the link doesn't
  // check frames.
  for (const char* chunk : {"{TK 1", " 1}c12b\r", "\n{AK", " 1}3ebc\r\n{AK 2}", "xx\r", "\n"}) port_->push(chunk);
  ASSERT_TRUE(port_->wait_idle());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"{TK 1 1}c12b\r\n", kAk1, "{AK 2}xx\r\n"}));
}

TEST_F(LinkTest, OverlongLinesAreDroppedAtTheLimit) {
  auto link = open(log_.sink());
  // A valid first frame uses up the first-line rule, so the long line that follows is judged by
  // its length alone.
  port_->push(kAk1);
  // 4095 bytes and CR LF make 4097: still handed on whole.
  const std::string longest = std::string(4095, 'a') + "\r\n";
  // 4097 is 16 * 256 + 1, so the CR ends the sixteenth chunk and the LF arrives alone in the
  // seventeenth.
  for (size_t i = 0; i < longest.size(); i += 256) port_->push(longest.substr(i, 256));
  // 5000 bytes without CR LF: the first 4097 go when the 4097th arrives, the rest starts anew.
  const std::string flood(5000, 'x');
  // The 4097th byte is the first of the seventeenth chunk, so the drop happens inside a chunk and
  // the rest of that chunk must be kept: 5000 - 4097 = 903 bytes remain for the next line.
  for (size_t i = 0; i < flood.size(); i += 256) port_->push(flood.substr(i, 256));
  port_->push("\r\n");
  ASSERT_TRUE(port_->wait_idle());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{kAk1, longest, std::string(903, 'x') + "\r\n"}));
}

TEST_F(LinkTest, CommandModeFeedsTheReplyBufferInstead) {
  auto link = open(log_.sink());
  port_->push(kAk1);
  port_->push("{AK 2}");  // an unfinished line before command mode
  ASSERT_TRUE(port_->wait_idle());

  // The flag is set only after the reader is idle; otherwise "{AK 2}" could still be unread and
  // land in the reply buffer.
  link->command_mode_flag().store(true);
  port_->push("OK\r");
  // Bytes from 0x80 up are stored as the code point of the same number in UTF-8: E9 becomes C3 A9,
  // and 85 becomes C2 85.
  port_->push("\xE9\x85\r\n"s);
  ASSERT_TRUE(port_->wait_idle());
  EXPECT_EQ(link->peek_reply(), "OK\r\xC3\xA9\xC2\x85\r\n");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{kAk1});
  // take_reply returns the same text as peek_reply but also empties the buffer.
  EXPECT_EQ(link->take_reply(), "OK\r\xC3\xA9\xC2\x85\r\n");
  EXPECT_EQ(link->peek_reply(), "");

  link->command_mode_flag().store(false);
  // "{AK 2}" is six characters long, so what remains is the four CRC digits and CR LF. The partial
  // line must have survived command mode for this to complete it.
  port_->push(kAk2.substr(6));  // completes the line begun before command mode
  ASSERT_TRUE(port_->wait_idle());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{kAk1, kAk2}));
}

TEST_F(LinkTest, HarmlessReadErrorsAreIgnored) {
  auto link = open(log_.sink());
  port_->push_error(IoKind::TimedOut, "timed out");
  port_->push_error(IoKind::WouldBlock, "Resource temporarily unavailable");
  port_->push_error(IoKind::Interrupted, "Interrupted system call");
  port_->push("");  // an empty read
  port_->push(kAk1);
  ASSERT_TRUE(port_->wait_idle());
  EXPECT_TRUE(link->is_open());
  EXPECT_EQ(link->error(), std::nullopt);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{kAk1});
}

TEST_F(LinkTest, FatalReadErrorEndsTheReaderAndReleasesThePort) {
  auto link = open(log_.sink());
  ASSERT_TRUE(write_line(*link, "+++").ok());
  port_->push_error(IoKind::Other, "Input/output error");
  // The reader ends on its own thread, so the state is polled. The release of the two halves is
  // awaited separately below, not assumed to be done once is_open() turns false.
  ASSERT_TRUE(wait_until([&] { return !link->is_open(); }));
  EXPECT_EQ(link->error(), "Input/output error");
  ASSERT_TRUE(wait_until([&] { return port_->readers_alive() == 0 && port_->writers_alive() == 0; }));

  auto written = write_line(*link, "ATCN\r");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, IoKind::NotConnected);
  EXPECT_EQ(written.error().text, "the port is closed");
  // The refused command never reached the port.
  EXPECT_EQ(port_->written(), "+++");

  // Closing a link whose reader has ended returns at once, and so does a second close.
  close_link(*link);
  close_link(*link);
}

TEST_F(LinkTest, WriteLineWritesWholeAndFlushes) {
  // A link may be opened without a line handler. Writing still works, and the text goes out as
  // given, with no line ending or frame added.
  auto link = open(nullptr);
  ASSERT_TRUE(write_line(*link, "ATHP 7\r").ok());
  EXPECT_EQ(port_->writes(), std::vector<std::string>{"ATHP 7\r"});
  EXPECT_EQ(port_->flushes(), 1);

  port_->fail_writes(io_error(IoKind::Other, "Broken pipe"));
  auto failed = write_line(*link, "ATCN\r");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "Broken pipe");
  EXPECT_EQ(port_->flushes(), 1);  // no flush after a failed write
}

TEST_F(LinkTest, CloseStopsTheReaderAndReleasesBothHalves) {
  auto link = open(log_.sink());
  EXPECT_TRUE(link->is_open());
  close_link(*link);
  EXPECT_FALSE(link->is_open());
  // A deliberate close leaves no error, which tells it apart from a reader ended by a failed read.
  EXPECT_EQ(link->error(), std::nullopt);
  // Checked without polling: both halves must be gone by the time close_link returns.
  EXPECT_EQ(port_->readers_alive(), 0);
  EXPECT_EQ(port_->writers_alive(), 0);
  EXPECT_EQ(write_line(*link, "x").error().text, "the port is closed");
}

TEST_F(LinkTest, OpenFailurePassesTheOpenersTextUnchanged) {
  port_->fail_opens(io_error(IoKind::Other, "Permission denied"));
  auto link = open_link(port_->opener(), "/dev/ttyS0", log_.sink());
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().text, "Permission denied");
}

TEST_F(LinkTest, AFailingLineHandlerDoesNotStopTheReader) {
  LineLog log;
  auto link = open([&](std::string_view line) {
    // This throws on the reader thread, where an exception that escaped the thread function would
    // end the process. The link has to catch it and go on to the next line.
    if (line == kAk1) throw std::runtime_error("handler failed");
    log.sink()(line);
  });
  port_->push(kAk1);
  port_->push(kAk2);
  ASSERT_TRUE(port_->wait_idle());
  EXPECT_TRUE(link->is_open());
  EXPECT_EQ(log.lines(), std::vector<std::string>{kAk2});
}

TEST_F(LinkTest, ReleasingTheLastReferenceStopsTheReader) {
  auto link = open_link(port_->opener(), "/dev/ttyUSB0", nullptr);
  ASSERT_TRUE(link.ok());
  // Assigning an error replaces the stored shared_ptr, the last reference to the link. The open()
  // helper wouldn't do here, since links_ would keep a second one.
  link = fail_with(io_error(IoKind::Other, "released"));
  EXPECT_TRUE(wait_until([&] { return port_->readers_alive() == 0 && port_->writers_alive() == 0; }));
}

}  // namespace
}  // namespace pelmar
