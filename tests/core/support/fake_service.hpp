// A scripted HTTP server on 127.0.0.1 (a free port) standing in for the timing service.
#pragma once

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.hpp"

namespace pelmar::test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string target;  // as sent, before decoding
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Ignores case, as HTTP header names do, and returns the first match. A missing header and an
  // empty one both give an empty string.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
};

class FakeService {
 public:
  using Handler = std::function<void(const SeenRequest&, httplib::Response&)>;

  // Catch-all routes send GET and POST requests through one recorder, so a request without a
  // handler is still recorded before it gets its 404.
  FakeService() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.path, {}, req.target, {}, req.body};
      for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
      // The query is cut from the raw target, so "/a?x=%20" gives "x=%20", still encoded.
      auto q = req.target.find('?');
      if (q != std::string::npos) seen.query = req.target.substr(q + 1);
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(seen);
        // The loop runs on after a match, so the route added last wins and a test can replace an
        // earlier answer. The handler is copied and called after the lock is released, which lets
        // it use on() or requests().
        for (auto& [method, path, handler] : routes_)
          if (method == req.method && path == req.path) h = handler;
      }
      if (h) h(seen, res);
      else res.status = 404;
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    // Binding before the thread starts means that port() and base() are valid once the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would leave it running forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    // stop() makes the listening call return; joining first would block for good.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void on(const std::string& method, const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    routes_.emplace_back(method, path, std::move(h));
  }
  // A fixed reply.
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string type = "application/json") {
    // Captures copies of status, body and type, because the handler runs long after reply() has
    // returned.
    on(method, path, [=](const SeenRequest&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, type);
    });
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    // Routes stay in place; just the record of requests starts again.
    requests_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::vector<std::tuple<std::string, std::string, Handler>> routes_;
};

using test_support::eventually;

}  // namespace pelmar::test
