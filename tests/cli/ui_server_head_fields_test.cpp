// What the HTTP library would do by itself for a head's fields, kept in bounds: no answer in
// parts for a Range, no body inflated from a content coding, and no invitation to send a body
// that would be refused.
#include "ui_server_fixture.hpp"

TEST(UiServer, RangeFieldsAreDroppedFromTheHead) {
  const std::string line = "GET / HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string kept;
  } cases[] = {
      {"none", line + "Host: a\r\n\r\n", line + "Host: a\r\n\r\n"},
      {"one", line + "Host: a\r\nRange: bytes=-,-\r\nB: c\r\n\r\n", line + "Host: a\r\nB: c\r\n\r\n"},
      {"any case, blanks before the colon", line + "rANGE :\tbytes=0-\r\n RANGE: x\r\nB: c\r\n\r\n", line + "B: c\r\n\r\n"},
      {"several, the first and the last", line + "Range: 1\r\nB: c\r\nrange: 2\r\n\r\n", line + "B: c\r\n\r\n"},
      {"ended by LF alone", line + "Range: 1\nB: c\r\n\r\n", line + "B: c\r\n\r\n"},
      // An empty line ended by LF alone does not end the head: the library passes over it and
      // reads the fields after it.
      {"after an empty line ended by LF alone", line + "Host: a\r\n\nRange: 1\r\nB: c\r\n\r\n",
       line + "Host: a\r\n\nB: c\r\n\r\n"},
      {"after empty lines ended by LF alone, first in the head", line + "\n\nRange: 1\r\n\r\n", line + "\n\n\r\n"},
      {"other names that hold it", line + "If-Range: x\r\nX-Range: y\r\nRanges: z\r\n\r\n",
       line + "If-Range: x\r\nX-Range: y\r\nRanges: z\r\n\r\n"},
      {"in the request line", "GET /Range: HTTP/1.1\r\n\r\n", "GET /Range: HTTP/1.1\r\n\r\n"},
  };
  const std::string rest = "Range: not of this head";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string received = c.head + rest;
    EXPECT_EQ(drop_range_fields(received, c.head.size()), c.kept.size());
    EXPECT_EQ(received, c.kept + rest);
  }
}

TEST(UiServer, AnswersComeWholeWhateverRangeIsAskedFor) {
  Server s(Server::with_page());
  const std::string secret = std::string(kSecretHeader) + ": " + s.server->token() + "\r\n";
  const std::string whole = ask(s.port, "GET /app.js HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  ASSERT_TRUE(whole.starts_with("HTTP/1.1 200")) << whole.substr(0, 200);
  for (const char* range : {"bytes=0-9", "bytes=-,-,-", "bytes=0-0,2-2", "bytes=99999999-"}) {
    SCOPED_TRACE(range);
    for (const std::string& who : {std::string(), secret}) {
      // Also after an empty line ended by LF alone, which the library passes over.
      for (const char* before : {"", "\n"}) {
        SCOPED_TRACE(*before ? "after an empty line ended by LF alone" : "among the fields");
        const std::string reply = ask(s.port, "GET /app.js HTTP/1.1\r\nHost: " + s.host() + "\r\n" + who + before +
                                                  "Range: " + range + "\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
        EXPECT_EQ(reply.size(), whole.size());
        EXPECT_EQ(reply.find("Content-Range"), std::string::npos);
      }
    }
  }
  // Nor are parts offered.
  auto head = s.client().Head("/app.js");
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->has_header("Accept-Ranges"));
}

TEST(UiServer, CodedBodiesAreRefusedBeforeTheyAreRead) {
  Server s;
  // "identity" and 32 blanks once the library has decoded it: 40 bytes, past the 15 a string
  // keeps in place, so the value lives on the heap and a check that read it after its copy was
  // gone would read freed memory (the sanitized build stops there, as it does for the short one).
  std::string padded = "identity";
  for (int i = 0; i < 32; ++i) padded += "%20";
  struct Case {
    std::string coding;
    int status;
  } cases[] = {
      {"gzip", 415}, {"deflate", 415}, {"br", 415}, {"x-brotli", 415}, {"gzip, identity", 415}, {"identity", 400},
      {padded, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    // The body as it is, so that a server that inflated it would fail to: only the refusal before
    // reading tells the cases apart from a command that ran.
    auto r = s.post("/invoke/copy_text", R"({"text":"x"})", {{"Content-Encoding", c.coding}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // Only the uncoded one reached the command (copy_text fails in pelmar-cli).
    EXPECT_EQ(r->body.find(kCliNoClipboard) != std::string::npos, c.status == 400) << r->body;
  }
  // A body the library would read for any other method is refused the same way; a read, whose
  // body is never read, is answered.
  auto put = s.client().Put("/anything", {{kSecretHeader, s.server->token()}, {"Content-Encoding", "gzip"}}, "{}",
                            "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 415);
  auto poll = s.client().Get("/events?after=0", {{kSecretHeader, s.server->token()}, {"Content-Encoding", "gzip"}});
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 200);
}

TEST(UiServer, TheMethodsWhoseBodyTheLibraryReadsAreItsOwn) {
  // The library reads a body before routing for these methods, and never for the others it knows,
  // whatever the head announces: a body announced on those stays unread, and its connection closes.
  struct Case {
    const char* method;
    bool read;
  } cases[] = {{"POST", true},     {"PUT", true},    {"PATCH", true},   {"DELETE", true},  {"PRI", true},
               {"GET", false},     {"HEAD", false},  {"OPTIONS", false}, {"CONNECT", false}, {"TRACE", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    httplib::Request req;
    req.method = c.method;
    req.set_header("Content-Length", "5");
    EXPECT_EQ(library_reads_body(req), c.read);
    EXPECT_EQ(has_unread_body(req), !c.read);
  }
}

TEST(UiServer, OnlyARequestThatWillBeReadIsInvitedToSendItsBody) {
  Server s;
  const std::string command = "POST /invoke/copy_text HTTP/1.1\r\nHost: " + s.host() +
                              "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n";
  const std::string secret = std::string(kSecretHeader) + ": " + s.server->token() + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    const char* first;  // the first answer's status line
  } cases[] = {
      {"a stranger", command + "Content-Length: 12\r\n\r\n", "HTTP/1.1 403"},
      {"a body too long", command + secret + "Content-Length: 2000000\r\n\r\n", "HTTP/1.1 413"},
      {"a coded body", command + secret + "Content-Encoding: gzip\r\nContent-Length: 12\r\n\r\n", "HTTP/1.1 415"},
      {"the operator", command + secret + "Content-Length: 12\r\n\r\n", "HTTP/1.1 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.send(c.head));
    ASSERT_TRUE(eventually([&] { return conn.has_reply(); }));
    bool closed = false;
    std::string reply = conn.read_to_end(closed, 50ms);
    EXPECT_TRUE(reply.starts_with(c.first)) << reply;
    if (std::string_view(c.first).ends_with("100")) {
      // Invited, the body is read and the command answered.
      ASSERT_TRUE(conn.send(R"({"text":"x"})"));
      ASSERT_TRUE(eventually([&] {
        reply += conn.read_to_end(closed, 10ms);
        return reply.find(kCliNoClipboard) != std::string::npos;
      }));
    } else {
      EXPECT_EQ(reply.find("HTTP/1.1 100"), std::string::npos) << reply;
    }
  }
}
