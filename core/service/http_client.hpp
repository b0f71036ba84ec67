// A small blocking HTTP client over libcurl (system CA store, no redirects followed unless a
// request asks for them). The
// outcome keeps the three cases callers tell apart: a reply below 400, an error status with
// its reply, and a transport failure with no reply at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pelmar {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  std::chrono::milliseconds timeout{20000};  // the whole exchange
  std::string userAgent;                     // none sent when empty
  // For fetches from outside the service (updates): only https, at most this many reply bytes
  // (0: no cap), and a certificate file trusted instead of the system's store (tests only).
  bool httpsOnly = false;
  size_t maxBodyBytes = 0;
  std::string caFile;
  // Redirects followed, at most this many (0: none, a redirect is the reply); only to the
  // schemes the request itself may use, so an https request is never sent on over http.
  int maxRedirects = 0;
  // The reply goes to HttpOutcome::bytes instead of body, into one buffer sized from the
  // reply's Content-Length when it has one.
  bool bodyAsBytes = false;
};

struct HttpOutcome {
  enum class Kind { Reply, ErrorStatus, Transport };
  Kind kind = Kind::Transport;
  long status = 0;        // Reply and ErrorStatus
  std::string body;       // Reply and ErrorStatus, raw bytes
  std::string error;      // Transport: the client's description
  bool timedOut = false;  // Transport: the time-out ran out
  bool tooLarge = false;  // Transport: the reply passed maxBodyBytes
  std::vector<uint8_t> bytes{};  // instead of body, for a request with bodyAsBytes

  bool reply() const { return kind == Kind::Reply; }
};

// Only http and https addresses are fetched (only https with httpsOnly).
HttpOutcome http_send(const HttpRequest& request);

}  // namespace pelmar
