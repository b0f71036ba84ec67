// pelmar-cli --ui against a stranger's heads, sent without the secret by another process on the
// same machine: what the HTTP library would do by itself for a head's fields (ranges, content
// codings, forms, Expect, conditions, long queries and paths) costs no more than serving the
// file the head names, or refusing it; and every step of a request's reading stays bounded with
// the program under a small stack.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "cli/request_shaping.hpp"
#include "cli_process.hpp"
#include "support/eventually.hpp"

using namespace pelmar::cli_test;
using pelmar::test_support::eventually;

namespace {

// "bytes=" and `count` copies of `range`, each after the separator but the first.
std::string ranges(const std::string& range, size_t count, const std::string& separator = ",") {
  // The result opens with the six characters of "bytes=", so ranges("-", 3) gives "bytes=-,-,-".
  // Callers that want only the repeated part, for a query or an encoded field, cut those six off
  // with substr(6). A count of 0 still gives one copy.
  std::string out = "bytes=" + range;
  for (size_t i = 1; i < count; ++i) out += separator + range;
  return out;
}

}  // namespace

TEST(CliStranger, HeadsCostNoMoreThanTheFilesTheyName) {
  CliTarget t;
  ASSERT_TRUE(t.cli.started());
  ASSERT_FALSE(t.bridge.token.empty());
  // What each path answers a plain request with: the most any head may get for it.
  std::map<std::string, size_t> plain;
  // These strings are also the keys the cases below look up with plain.at(), which throws for an
  // absent key. A case with a new method or path needs its plain request added here first.
  for (const char* line : {"GET /", "GET /app.js", "HEAD /", "GET /nope", "GET /events?after=0", "POST /invoke/logs"}) {
    const std::string reply = t.ask(std::string(line) + " HTTP/1.1\r\n" + t.host + "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 ")) << line;
    plain[line] = reply.size();
  }
  const std::string page = t.ask("GET / HTTP/1.1\r\n" + t.host + "\r\n");
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
  // VmHWM is the highest resident size so far and never falls by itself. Reading it after the
  // plain requests leaves their cost out of the growth checked at the end.
  const long before_peak = status_kb(t.cli.pid(), "VmHWM");

  // Exactly 8,005 bytes: six for "bytes=", 4,000 dashes and 3,999 commas.
  const std::string dashes = ranges("-", 4000);  // the whole file, 4,000 times, in 8 KB
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += "Range: " + dashes + "\r\n";  // a 56 KiB head
  // The loop below adds only the Host, the blank line and the body, so every header line in
  // `fields` has to bring its own line end, and any Content-Length has to match `body`.
  struct Case {
    const char* what;
    std::string line;    // the request line's method and path
    std::string fields;  // header lines beyond the Host
    std::string body = {};
  } cases[] = {
      {"4,000 ranges of the whole file", "GET /", "Range: " + dashes + "\r\n"},
      {"2,600 ranges from the start", "GET /", "Range: " + ranges("0-", 2600) + "\r\n"},
      {"2,000 one-byte ranges", "GET /", "Range: " + ranges("0-0", 2000) + "\r\n"},
      {"1,000 overlapping ranges", "GET /", "Range: " + ranges("0-99999", 1000) + "\r\n"},
      {"ranges with blanks", "GET /", "Range: " + ranges("-", 2600, ", ") + "\r\n"},
      {"ranges under another case", "GET /", "rANGE:  " + dashes + "\r\n"},
      {"ranges with a blank before the colon", "GET /", "Range : " + dashes + "\r\n"},
      {"ranges percent-encoded", "GET /", "Range: bytes%3D" + ranges("-", 2600, "%2C").substr(6) + "\r\n"},
      {"seven Range fields", "GET /", seven},
      {"ranges of a script", "GET /app.js", "Range: " + dashes + "\r\n"},
      {"ranges on a head request", "HEAD /", "Range: " + dashes + "\r\n"},
      {"ranges of a missing file", "GET /nope", "Range: " + dashes + "\r\n"},
      {"ranges of the event poll", "GET /events?after=0", "Range: " + dashes + "\r\n"},
      {"ranges of a command", "POST /invoke/logs", "Range: " + dashes + "\r\nContent-Length: 0\r\n"},
      {"ranges with a condition", "GET /", "If-Range: *\r\nRange: " + dashes + "\r\n"},
      {"conditions", "GET /", "If-None-Match: *\r\nIf-Modified-Since: Thu, 01 Jan 2099 00:00:00 GMT\r\n"},
      {"a compressed answer", "GET /", "Accept-Encoding: gzip, deflate, br\r\nTE: gzip\r\n"},
      {"an invitation to send a body", "GET /", "Expect: 100-continue\r\n"},
      {"an invitation to send a command", "POST /invoke/logs", "Expect: 100-continue\r\nContent-Length: 2\r\n"},
      {"a coded body on a read", "GET /", "Content-Encoding: gzip\r\nContent-Length: 4096\r\n", std::string(4096, '\x1f')},
      {"a coded command", "POST /invoke/logs",
       "Content-Type: application/json\r\nContent-Encoding: br\r\nContent-Length: 4096\r\n", std::string(4096, 'x')},
      {"a form", "POST /invoke/logs",
       "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 47\r\n",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n"},
      {"4,000 query parameters", "GET /", ""},
  };
  // Fills in the last entry's empty line, giving "GET /?a&a&...&a". The entry is found by its
  // position, so new cases go above it; one added below would have its own line overwritten.
  cases[std::size(cases) - 1].line = "GET /?" + ranges("a", 4000, "&").substr(6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = t.ask(c.line + " HTTP/1.1\r\n" + t.host + c.fields + "\r\n" + c.body);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 ")) << reply.substr(0, 200);
    // The query case has no key of its own in `plain` and is measured against "/", the file it
    // names. The 32 bytes allowed on top hold a "HTTP/1.1 100 Continue" with its blank line, which
    // takes 25.
    const std::string path = c.line.starts_with("GET /?") ? "GET /" : c.line;
    // At most the plain answer, and the line of an invitation to go on.
    EXPECT_LE(reply.size(), plain.at(path) + 32) << reply.substr(0, 300);
    // The size limit alone would let a partial answer through, since one byte of the page is
    // shorter than the page. These fields show whether ranges were applied at all.
    EXPECT_EQ(reply.find("Content-Range"), std::string::npos);
    EXPECT_EQ(reply.find("multipart/byteranges"), std::string::npos);
    // A compressed answer could also be smaller than the plain one and pass the size check, so it
    // is looked for by its field.
    EXPECT_EQ(reply.find("Content-Encoding"), std::string::npos);
    // A read may still be told to go on, within the 32 bytes above; a command sent without the
    // secret must not be asked for its body.
    if (c.line.starts_with("POST")) {
      EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    }
  }

  // Ten heads of 4,000 ranges each, their answers left unread.
  const double cpu_before = t.cli.cpu_seconds();
  // The clients live to the end of the test, so all ten connections are open together when memory
  // is read.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<RawClient>(t.bridge.port));
    ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\n" + t.host + "Range: " + dashes + "\r\n\r\n"));
  }
  // Measuring before all ten have an answer waiting could miss the memory spent on the later ones.
  ASSERT_TRUE(eventually([&] {
    return std::all_of(held.begin(), held.end(), [](auto& s) { return s->answered(); });
  }));
  // The figures are taken before answer() below reads the first reply, while all ten are still
  // unread.
  const long resident = status_kb(t.cli.pid(), "VmRSS");
  const long peak = status_kb(t.cli.pid(), "VmHWM");
  const double cpu = t.cli.cpu_seconds() - cpu_before;
  const std::string first = held.front()->answer();
  std::printf("[ figures  ] pelmar-cli under ten heads of 4,000 ranges held unread: resident %ld kB, peak %ld kB "
              "(%ld kB before the strangers), %.2f s of CPU; each answer %zu bytes, the page's own %zu\n",
              resident, peak, before_peak, cpu, first.size(), page.size());
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 200);
  EXPECT_LE(first.size(), page.size() + 32);
  // Sanitizers add memory of their own, so the limit holds only without them. The figures are in
  // kB, which makes it 8 MiB. For scale, repeating a 1 kB page 4,000 times for each of ten heads
  // would take about 40 MB.
  if (!kSanitized) {
    EXPECT_LT(peak - before_peak, 8 * 1024);  // the release build's figure
  }
  // The page and the operator are answered as before.
  EXPECT_TRUE(t.bridge.invoke("app_info").contains("result"));
  // The ten connections are still open here, so this also checks that they do not keep the program
  // from a clean exit.
  EXPECT_EQ(t.cli.terminate(SIGTERM), 0);
}

TEST(CliStranger, EveryStepOfARequestStaysBoundedUnderASmallStack) {
  // Threads get the process's stack limit as theirs: 2 MiB is also what they get under no limit.
  CliTarget t(size_t{2} << 20);
  ASSERT_TRUE(t.cli.started());
  ASSERT_FALSE(t.bridge.token.empty());
  // Its size is the upper bound for every reply below, refusals included.
  const std::string script = t.ask("GET /app.js HTTP/1.1\r\n" + t.host + "\r\n");
  ASSERT_TRUE(script.starts_with("HTTP/1.1 200")) << script.substr(0, 200);
  const long before_peak = status_kb(t.cli.pid(), "VmHWM");

  std::string long_head = "GET / HTTP/1.1\r\n" + t.host;
  // About 70,700 bytes in all, though no line is longer than 707: it is the sum of the fields that
  // goes past the limit, not one of them.
  for (int i = 0; i < 100; ++i) long_head += "A" + std::to_string(i) + ": " + std::string(700, 'a') + "\r\n";
  std::string encoded_path = "/";
  // "%61" is an "a", so the path is 8,101 bytes as sent and 2,701 once decoded. The whole request
  // line, 8,114 bytes, stays under 8 KiB, so the 414 expected below is for the path and not for
  // the line.
  for (int i = 0; i < 2700; ++i) encoded_path += "%61";
  std::string encoded_fields;
  // Ninety fields of 100 escapes each, about 54,600 bytes: much to decode, yet smaller than the
  // head above that is refused, so this one is expected to be served.
  for (int i = 0; i < 90; ++i) {
    encoded_fields += "A" + std::to_string(i) + ": ";
    for (int j = 0; j < 100; ++j) encoded_fields += "%u0041";
    encoded_fields += "\r\n";
  }
  // 1,048,576 bytes. The cases repeat that number by hand, as the Content-Length and as the chunk
  // size 100000 in hexadecimal, so all of them change together.
  const std::string megabyte(1 << 20, 'x');
  // Ends after the Host line: each case adds its own fields, the blank line and any body.
  const std::string command = "POST /invoke/logs HTTP/1.1\r\n" + t.host;
  struct Case {
    const char* step;
    std::string request;
    const char* status;  // the start of the answer's status line
  } cases[] = {
      {"a head past its size", long_head + "\r\n", "HTTP/1.1 431"},
      {"a request line past 8 KiB", "GET /?" + std::string(9000, 'q') + " HTTP/1.1\r\n" + t.host + "\r\n", "HTTP/1.1 414"},
      {"a request line of 8,000 blanks", "GET" + std::string(8000, ' ') + "/app.js HTTP/1.1\r\n" + t.host + "\r\n",
       "HTTP/1.1 200"},
      {"a path of 4,000 characters", "GET /" + std::string(4000, 'a') + " HTTP/1.1\r\n" + t.host + "\r\n", "HTTP/1.1 414"},
      {"a path of 8,000 characters", "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\n" + t.host + "\r\n", "HTTP/1.1 414"},
      {"a path long once decoded", "GET " + encoded_path + " HTTP/1.1\r\n" + t.host + "\r\n", "HTTP/1.1 414"},
      {"a path no route knows", "GET /" + std::string(pelmar::kMaxPathBytes - 1, 'a') + " HTTP/1.1\r\n" + t.host + "\r\n",
       "HTTP/1.1 404"},
      {"4,000 query parameters", "GET /app.js?" + ranges("a", 4000, "&").substr(6) + " HTTP/1.1\r\n" + t.host + "\r\n",
       "HTTP/1.1 200"},
      {"header values to decode", "GET /app.js HTTP/1.1\r\n" + t.host + encoded_fields + "\r\n", "HTTP/1.1 200"},
      {"4,000 ranges", "GET /app.js HTTP/1.1\r\n" + t.host + "Range: " + ranges("-", 4000) + "\r\n\r\n", "HTTP/1.1 200"},
      {"an invitation to send a body", command + "Expect: 100-continue\r\nContent-Length: 1048576\r\n\r\n",
       "HTTP/1.1 403"},
      {"a body of 1 MiB", command + "Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n" + megabyte,
       "HTTP/1.1 403"},
      {"a chunked body of 1 MiB",
       command + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + megabyte +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 403"},
      {"a form", command + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 47\r\n\r\n" +
                     "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n",
       "HTTP/1.1 403"},
      {"a coded body", command + "Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nxxxx",
       "HTTP/1.1 403"},
      {"a compressed answer", "GET /app.js HTTP/1.1\r\n" + t.host + "Accept-Encoding: gzip, br\r\n\r\n", "HTTP/1.1 200"},
  };
  // All cases go to the same process one after another, so the peak read at the end covers every
  // step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string reply = t.ask(c.request);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 300);
    EXPECT_LE(reply.size(), script.size() + 32);  // nothing answers with more than the file it names
    EXPECT_EQ(reply.find("Content-Encoding"), std::string::npos);
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    // Stops at the first step that brings the program down, so the trace names that step and the
    // later ones do not fail in its wake.
    ASSERT_TRUE(t.cli.running());
  }
  // Keep-alive: a stranger's connection carries five requests, then closes.
  RawClient pipelined(t.bridge.port);
  std::string ten;
  // All ten go out in one send, so the requests beyond the fifth do not depend on the client
  // writing to a connection that is already closing.
  for (int i = 0; i < 10; ++i) ten += "GET /app.js HTTP/1.1\r\n" + t.host + "\r\n";
  ASSERT_TRUE(pipelined.send(ten));
  std::string answers;
  ASSERT_TRUE(eventually([&] {
    // The replies may come in pieces, so they are joined before counting; a status line split
    // between two reads is still found.
    answers += pipelined.answer();
    // At least five, not exactly five: a read that brings a sixth ends the wait at once, and the
    // exact check below then reports the count.
    return count_of(answers, "HTTP/1.1 200") >= 5;
  }));
  EXPECT_EQ(count_of(answers, "HTTP/1.1 200"), 5u);

  const long peak = status_kb(t.cli.pid(), "VmHWM");
  std::printf("[ figures  ] pelmar-cli under a 2 MiB stack, after one hostile request for each step: peak %ld kB "
              "(%ld kB before)\n",
              peak, before_peak);
  EXPECT_TRUE(t.cli.running());
  if (!kSanitized) {
    // The growth allowed is 8 MiB over the plain script request, for all the steps together, the
    // two bodies of 1 MiB among them.
    EXPECT_LT(peak - before_peak, 8 * 1024);  // the release build's figure
  }
  EXPECT_TRUE(t.bridge.invoke("app_info").contains("result"));
  EXPECT_EQ(t.cli.terminate(SIGTERM), 0);
}
