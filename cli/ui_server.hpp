// pelmar-cli's server for the page on 127.0.0.1: GET of a page file's path serves the packed page
// ("/" the entry page, under the window's policy with the server's own origin allowed for the
// bridge's requests), POST /invoke/{command} answers a command through the application's
// dispatcher, GET /events?after={position} is the long poll of the page's events.
// It answers only its own operator. Each run makes a random secret that pelmar-cli prints with
// its address ("/?token=…"); the page takes it from its address once, keeps it for its own
// origin and sends it in the header X-Pelmar-Token with every command and event poll, so other
// local users and web pages cannot drive the core or read the club's PIN. No cookie carries it:
// a browser would send a cookie for 127.0.0.1 to every port. The page's files hold no secret and
// load without it. Besides, the Host must be its own loopback address, an Origin must be its
// own, and a command must come as application/json. Everything else is refused with 403 and the
// connection is closed. No reply may be shown in another page's frame.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "cli/event_log.hpp"
#include "cli/http_server.hpp"
#include "core/base/result.hpp"
#include "shell/assets.hpp"

namespace pelmar {

// The request header that carries the secret.
inline constexpr const char* kSecretHeader = "X-Pelmar-Token";

struct UiServerOptions {
  std::chrono::milliseconds poll_wait{std::chrono::seconds(25)};  // how long an event poll is held
  // Event polls waiting at once; a poll beyond them is answered without waiting, so that polls
  // never hold the connections that commands need.
  size_t max_waiting_polls = 64;
  ConnectionLimits connections;
  // The page files to serve; none: every page path is not found.
  const shell::AssetSet* page = nullptr;
  // The page's configured policy, before the asset library completes it.
  std::string page_policy;
};

class UiServer {
 public:
  UiServer(std::shared_ptr<App> app, std::shared_ptr<EventLog> events, UiServerOptions options = {});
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
  // The address to open: the base address with the secret ("http://127.0.0.1:PORT/?token=…").
  std::string launch_url() const;
  const std::string& token() const { return token_; }
  // Event polls waiting now.
  size_t waiting_polls() const { return waiting_polls_; }
  // The connection limits in force, fitted to the process's descriptors.
  const ConnectionLimits& connection_limits() const { return server_->limits(); }
  // The server under it, for the tests' own routes, set before run(); the routes above come first.
  GuardedServer& http_server() { return *server_; }

 private:
  std::shared_ptr<App> app_;
  std::shared_ptr<EventLog> events_;
  const UiServerOptions options_;
  const std::string page_policy_;
  const std::string token_;
  std::unique_ptr<GuardedServer> server_;
  std::atomic<size_t> waiting_polls_{0};
  int port_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stop_requested_{false};
};

// The policy the page goes out with from this server: the configured one with 'self' added to
// connect-src, so the bridge may reach the server it came from. A policy without connect-src
// stays as it is (its default-src then rules the bridge's requests).
std::string bridge_page_policy(std::string_view policy);

// Refuses a request that the server on `port` with the secret `token` does not take, from its
// head and decoded path, before any of its body is read: answers it in `res` and returns true.
bool refuse_request(const httplib::Request& req, std::string_view path, int port, const std::string& token,
                    httplib::Response& res);

// Whether a Content-Type header names application/json (parameters allowed).
bool is_json_content_type(const std::string& value);

// Whether a request head (request line and headers) carries the secret in its header.
bool head_carries_secret(std::string_view head, const std::string& token);

// Compares a candidate with the secret in time that does not depend on where they differ.
bool token_equals(const std::string& candidate, const std::string& token);

}  // namespace pelmar
