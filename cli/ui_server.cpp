#include "cli/ui_server.hpp"

#include <sodium.h>
#include <sys/socket.h>

#include <charconv>
#include <concepts>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/json_out.hpp"
#include "cli/request_shaping.hpp"
#include "core/base/text.hpp"
#include "core/service/auth.hpp"

namespace pelmar {

namespace {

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

// The most a request's body may carry, announced or chunked: a command's arguments, the whole
// log panel's text for copy_text among them, fit in far less.
constexpr size_t kMaxBody = 1 << 20;

// A body announced longer than the server takes; such a request is refused before any of it is
// read.
bool body_too_long(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return false;
  const std::string v = req.get_header_value("Content-Length");
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc::result_out_of_range || (ec == std::errc() && n > kMaxBody);
}

// Two lengths, or a length beside a transfer coding: which one ends the body is a guess, and
// a wrong guess would run the rest as a request of its own.
bool ambiguous_length(const httplib::Request& req) {
  const size_t lengths = req.get_header_value_count("Content-Length");
  return lengths > 1 || (lengths == 1 && req.has_header("Transfer-Encoding"));
}

// A length that is not a decimal number: the library reads it as no body at all, and what the
// client sent as the body would run as a request of its own.
bool length_not_a_number(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return false;
  const std::string v = req.get_header_value("Content-Length");
  return !all_ascii_digits(v);
}

// A body in a content coding, on a request whose body the library reads: it would inflate it
// with no bound on what it grows to. The page never sends one.
bool body_is_coded(const httplib::Request& req) {
  if (!library_reads_body(req)) return false;
  const size_t n = req.get_header_value_count("Content-Encoding");
  for (size_t i = 0; i < n; ++i) {
    // The value is a copy: the view of it below lives no longer than it.
    const std::string value = req.get_header_value("Content-Encoding", i);
    const std::string_view coding = trim_ows(value);
    if (!coding.empty() && !ascii_iequals(coding, "identity")) return true;
  }
  return false;
}

// A command's path: the prefix and its name.
constexpr std::string_view kCommandPrefix = "/invoke/";

bool is_command(const httplib::Request& req, std::string_view path) {
  return req.method == "POST" && path.starts_with(kCommandPrefix);
}

// Commands and the event poll need the secret, as does anything but reading the page's files,
// which hold none.
bool needs_secret(const httplib::Request& req, std::string_view path) {
  if (req.method != "GET" && req.method != "HEAD") return true;
  return path.starts_with(kCommandPrefix) || path == "/invoke" || path == "/events";
}

// A refused request is answered, and the server closes its connection as after any answer from
// 400 on: whatever else the client sent on it is never read as a request.
bool refuse(httplib::Response& res, int status, const char* text) {
  answer(res, status, error_body(text));
  return true;
}

// Counts a waiting event poll for as long as it waits.
class WaitingPoll {
 public:
  explicit WaitingPoll(std::atomic<size_t>& count) : count_(count) { ++count_; }
  ~WaitingPoll() { --count_; }
  WaitingPoll(const WaitingPoll&) = delete;
  WaitingPoll& operator=(const WaitingPoll&) = delete;

 private:
  std::atomic<size_t>& count_;
};

// Whether one of the request's secret headers holds the secret.
bool secret_in_header(const httplib::Request& req, const std::string& token) {
  const size_t n = req.get_header_value_count(kSecretHeader);
  for (size_t i = 0; i < n; ++i) {
    if (token_equals(req.get_header_value(kSecretHeader, i), token)) return true;
  }
  return false;
}

// Whether the request names this server as its host, and as its origin when it names one.
bool from_own_pages(const std::string& host, const std::optional<std::string>& origin, int port) {
  const std::string p = std::to_string(port);
  if (!ascii_iequals(host, "127.0.0.1:" + p) && !ascii_iequals(host, "localhost:" + p)) return false;
  if (!origin) return true;  // not sent by a page of another site
  return ascii_iequals(*origin, "http://127.0.0.1:" + p) || ascii_iequals(*origin, "http://localhost:" + p);
}

}  // namespace

bool head_carries_secret(std::string_view head, const std::string& token) {
  bool found = false;
  for_each_header_line(head, [&](std::string_view, std::string_view name, std::string_view value) {
    found = found || (ascii_iequals(name, kSecretHeader) && token_equals(std::string(trim_ows(value)), token));
  });
  return found;
}

bool token_equals(const std::string& candidate, const std::string& token) {
  // The length is no secret: every secret has the same one.
  if (candidate.size() != token.size() || token.empty()) return false;
  return sodium_memcmp(candidate.data(), token.data(), token.size()) == 0;
}

std::string bridge_page_policy(std::string_view policy) {
  std::string out;
  for (const std::string& field : split_fields(policy, ';')) {
    const std::string_view d = trim_ows(field);
    if (d.empty()) continue;
    std::string directive(d);
    const std::string_view name = d.substr(0, d.find_first_of(" \t"));
    if (ascii_iequals(name, "connect-src")) {
      bool has_self = false;
      size_t pos = name.size();
      while (pos < d.size()) {
        const size_t b = d.find_first_not_of(" \t", pos);
        if (b == std::string_view::npos) break;
        size_t e = d.find_first_of(" \t", b);
        if (e == std::string_view::npos) e = d.size();
        if (ascii_iequals(d.substr(b, e - b), "'self'")) has_self = true;
        pos = e;
      }
      if (!has_self) directive += " 'self'";
    }
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

bool is_json_content_type(const std::string& value) {
  const std::string_view v(value);
  return ascii_iequals(trim_ows(v.substr(0, v.find(';'))), "application/json");
}

UiServer::UiServer(std::shared_ptr<App> app, std::shared_ptr<EventLog> events, UiServerOptions options)
    : app_(std::move(app)),
      events_(std::move(events)),
      options_(options),
      page_policy_(bridge_page_policy(options.page_policy)),
      token_(make_code_verifier()),
      server_(std::make_unique<GuardedServer>(options.connections)) {
  // Address reuse only: the default also shares the port with a second listener.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_payload_max_length(kMaxBody);

  // Every reply, refusals included: no page of another origin may show this server's pages
  // in a frame.
  server_->set_reply_headers({{"Content-Security-Policy", "frame-ancestors 'none'"}, {"X-Frame-Options", "DENY"}});
  // The front gives requests that carry the secret the threads kept for the operator.
  server_->set_operator_check([this](std::string_view head) { return head_carries_secret(head, token_); });

  // Runs once the request's head is read, before its body is read or its sender invited to send it.
  server_->set_admission([this](const httplib::Request& req, std::string_view path, httplib::Response& res) {
    return refuse_request(req, path, port_, token_, res);
  });
  // A handler's failure goes to the operator's log once the core has one, to stderr before.
  server_->set_failure_log([app = app_](const std::string& text) {
    if (auto state = app->state(); state && state->engine) {
      state->engine->log().error(text);
    } else {
      std::fprintf(stderr, "pelmar-cli: %s\n", text.c_str());
    }
  });

  server_->route("POST", std::string(kCommandPrefix), PathMatch::prefix,
                 [this](const httplib::Request& req, std::string_view path, httplib::Response& res) {
    const std::string name(path.substr(kCommandPrefix.size()));
    // A chunked body is not held to the announced length checked before it was read.
    if (req.body.size() > kMaxBody) {
      answer(res, 413, error_body("The request is too large."));
      return;
    }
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

  server_->route("GET", "/events", PathMatch::exact,
                 [this](const httplib::Request& req, std::string_view, httplib::Response& res) {
    uint64_t after = 0;
    if (req.has_param("after")) {
      const std::string v = req.get_param_value("after");
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), after);
      if (ec != std::errc() || p != v.data() + v.size()) {
        answer(res, 400, error_body("after must be a position"));
        return;
      }
    }
    WaitingPoll waiting(waiting_polls_);
    // Past the limit a poll takes what there is and leaves at once.
    const auto wait = waiting_polls_ > options_.max_waiting_polls ? std::chrono::milliseconds(0) : options_.poll_wait;
    answer(res, 200, EventLog::batch_json(events_->wait_after(after, wait)));
  });

  // The page's files: every other path; the routes above come first.
  server_->route("GET", "/", PathMatch::prefix,
                 [this](const httplib::Request&, std::string_view path, httplib::Response& res) {
    if (!options_.page) {
      answer(res, 404, error_body(shell::kAssetNotFound));
      return;
    }
    auto served = shell::serve_asset(*options_.page, page_policy_, path);
    if (!served) {
      answer(res, served.error() == shell::kAssetNotFound ? 404 : 500, error_body(served.error()));
      return;
    }
    res.status = 200;
    if (served->csp) {
      res.headers.erase("Content-Security-Policy");  // in place of the one every reply has
      res.set_header("Content-Security-Policy", *served->csp);
      // A fresh nonce on every delivery: a kept copy would no longer match its policy.
      res.set_header("Cache-Control", "no-store");
    }
    res.set_content(served->body, std::string(served->media_type));
  });
}

UiServer::~UiServer() { stop(); }

bool refuse_request(const httplib::Request& req, std::string_view path, int port, const std::string& token,
                    httplib::Response& res) {
  if (ambiguous_length(req)) return refuse(res, 400, "The request's length is ambiguous.");
  if (length_not_a_number(req)) return refuse(res, 400, "The request's length is not a number.");
  std::optional<std::string> origin;
  if (req.has_header("Origin")) origin = req.get_header_value("Origin");
  if (!from_own_pages(req.get_header_value("Host"), origin, port)) {
    return refuse(res, 403, "This server answers only pages it serves itself.");
  }
  if (needs_secret(req, path) && !secret_in_header(req, token)) {
    return refuse(res, 403, "This server answers only its operator: open the address pelmar-cli printed when it started.");
  }
  if (body_too_long(req)) return refuse(res, 413, "The request is too large.");
  // Refused before the body is read: the library would parse a form or inflate a coded body.
  if (is_command(req, path) && !is_json_content_type(req.get_header_value("Content-Type"))) {
    return refuse(res, 415, "Commands must be sent as application/json.");
  }
  if (body_is_coded(req)) return refuse(res, 415, "Request bodies must be sent without a content coding.");
  return false;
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
  server_->deepen_backlog();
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
  server_->close_connections();
  server_->stop();
}

std::string UiServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string UiServer::launch_url() const { return base_url() + "?token=" + token_; }


}  // namespace pelmar
