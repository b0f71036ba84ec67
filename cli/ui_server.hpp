// pelmar-cli's server for the page's bridge on 127.0.0.1: POST /invoke/{command} answers a
// command through the application's dispatcher, GET /events?after={position} is the long poll
// of the page's events. It answers only requests addressed to itself: the Host must be its own
// loopback address, an Origin must be its own, and a command must come as application/json, so
// a web page elsewhere in the operator's browser cannot drive the core.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "cli/event_log.hpp"
#include "core/result.hpp"

namespace httplib {
class Server;
}

namespace pelmar {

class UiServer {
 public:
  UiServer(std::shared_ptr<App> app, std::shared_ptr<EventLog> events,
           std::chrono::milliseconds poll_wait = std::chrono::seconds(25));
  ~UiServer();
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  // Binds 127.0.0.1 on the port (0: any free port); returns the port bound.
  Result<int> bind(int port);
  // Serves until stop(); call after bind.
  void run();
  // Waits until run() accepts connections (or has given up).
  void wait_until_running() const;
  // Ends run(), also when run() has been called but is not listening yet.
  void stop();

  std::string base_url() const;

 private:
  bool request_allowed(const std::string& host, const std::optional<std::string>& origin) const;

  std::shared_ptr<App> app_;
  std::shared_ptr<EventLog> events_;
  std::chrono::milliseconds poll_wait_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stop_requested_{false};
};

// Whether a Content-Type header names application/json (parameters allowed).
bool is_json_content_type(const std::string& value);

}  // namespace pelmar
