#include "cli/ui_server.hpp"

#include <sys/socket.h>

#include <charconv>
#include <future>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/json_out.hpp"
#include "core/text.hpp"

namespace pelmar {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string error_body(const std::string& text) {
  std::string out = "{\"error\":";
  append_json_string(out, text);
  out += '}';
  return out;
}

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

}  // namespace

bool is_json_content_type(const std::string& value) {
  std::string v = lower_ascii(value);
  if (auto semi = v.find(';'); semi != std::string::npos) v.resize(semi);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  size_t b = 0;
  while (b < v.size() && (v[b] == ' ' || v[b] == '\t')) ++b;
  return v.substr(b) == "application/json";
}

UiServer::UiServer(std::shared_ptr<App> app, std::shared_ptr<EventLog> events, std::chrono::milliseconds poll_wait)
    : app_(std::move(app)), events_(std::move(events)), poll_wait_(poll_wait),
      server_(std::make_unique<httplib::Server>()) {
  // Address reuse only: the default also shares the port with a second listener.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_payload_max_length(1 << 20);

  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> origin;
    if (req.has_header("Origin")) origin = req.get_header_value("Origin");
    if (!request_allowed(req.get_header_value("Host"), origin)) {
      answer(res, 403, error_body("This server answers only pages it serves itself."));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_->Post(R"(/invoke/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!is_json_content_type(req.get_header_value("Content-Type"))) {
      answer(res, 415, error_body("Commands must be sent as application/json."));
      return;
    }
    const std::string name = req.matches[1];
    auto args = parse_command_args(req.body);
    if (!args) {
      answer(res, 400, error_body(args.error()));
      return;
    }
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    auto once = std::make_shared<std::once_flag>();
    const bool known = dispatch_command(app_, name, *args, [promise, once](Result<std::string> r) {
      std::call_once(*once, [&] { promise->set_value(std::move(r)); });
    });
    if (!known) {
      answer(res, 404, error_body(command_not_found_text(name)));
      return;
    }
    Result<std::string> r = future.get();
    if (r) {
      answer(res, 200, "{\"result\":" + *r + "}");
    } else {
      answer(res, 400, error_body(r.error()));
    }
  });

  server_->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    uint64_t after = 0;
    if (req.has_param("after")) {
      const std::string v = req.get_param_value("after");
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), after);
      if (ec != std::errc() || p != v.data() + v.size()) {
        answer(res, 400, error_body("after must be a position"));
        return;
      }
    }
    answer(res, 200, EventLog::batch_json(events_->wait_after(after, poll_wait_)));
  });
}

UiServer::~UiServer() { stop(); }

bool UiServer::request_allowed(const std::string& host, const std::optional<std::string>& origin) const {
  const std::string port = std::to_string(port_);
  const std::string h = lower_ascii(host);
  if (h != "127.0.0.1:" + port && h != "localhost:" + port) return false;
  if (!origin) return true;  // not sent by a page of another site
  const std::string o = lower_ascii(*origin);
  return o == "http://127.0.0.1:" + port || o == "http://localhost:" + port;
}

Result<int> UiServer::bind(int port) {
  if (port == 0) {
    const int bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return fail("couldn't listen on 127.0.0.1");
    port_ = bound;
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      return fail("couldn't listen on 127.0.0.1:" + std::to_string(port));
    }
    port_ = port;
  }
  return port_;
}

void UiServer::run() {
  started_ = true;
  if (!stop_requested_) server_->listen_after_bind();
  finished_ = true;
}

void UiServer::wait_until_running() const {
  while (!server_->is_running() && !finished_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void UiServer::stop() {
  stop_requested_ = true;
  if (!server_ || !started_) return;
  // A stop before the server listens would be lost and leave run() serving for good.
  wait_until_running();
  server_->stop();
}

std::string UiServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

}  // namespace pelmar
