#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/events.hpp"
#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "core/engine/control.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace pelmar {

using nlohmann::json;

namespace {

using Body = CommandResult (*)(App&, const json&);

struct Command {
  std::string_view name;
  bool async;
  Body body;
};

constexpr std::array<Command, 26> kCommands{{
    {"log", false, cmd_log},
    {"logs", false, cmd_logs},
    {"start", true, cmd_start},
    {"stop", true, cmd_stop},
    {"pause", false, cmd_pause},
    {"resume", false, cmd_resume},
    {"snapshot", true, cmd_snapshot},
    {"app_info", false, cmd_app_info},
    {"set_port", true, cmd_set_port},
    {"set_host", false, cmd_set_host},
    {"set_club", false, cmd_set_club},
    {"club_pin", true, cmd_club_pin},
    {"open_url", false, cmd_open_url},
    {"set_theme", false, cmd_set_theme},
    {"copy_text", false, cmd_copy_text},
    {"list_ports", true, cmd_list_ports},
    {"login_start", true, cmd_login_start},
    {"request_sync", false, cmd_request_sync},
    {"login_cancel", false, cmd_login_cancel},
    {"login_forget", false, cmd_login_forget},
    {"update_status", false, cmd_update_status},
    {"install_update", true, cmd_install_update},
    {"set_max_devices", false, cmd_set_max_devices},
    {"set_always_on_top", false, cmd_set_always_on_top},
    {"read_modem_network", true, cmd_read_modem_network},
    {"program_modem_network", true, cmd_program_modem_network},
}};

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

// Runs a body; an exception out of it still answers the call once.
CommandResult run_body(const Command& c, App& app, const json& args) {
  try {
    return c.body(app, args);
  } catch (const std::exception& e) {
    return fail(c.async ? std::string(kBlockingTaskPanicked) : std::string(e.what()));
  } catch (...) {
    return fail(kBlockingTaskPanicked);
  }
}

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

bool is_async_command(std::string_view name) {
  const Command* c = find_command(name);
  return c && c->async;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string args_too_deep_text() {
  return fmt::format("The command's arguments are nested more than {} levels deep.", kMaxArgsDepth);
}

bool json_depth_within(const json& value, size_t limit) {
  std::vector<std::pair<const json*, size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > limit) return false;
    for (const json& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return true;
}

bool json_text_depth_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Result<json> parse_command_args(std::string_view text) {
  if (text.empty()) return json::object();
  // The parser itself copes with any depth, but the value it builds would be copied and written
  // recursively later: refuse it before it exists.
  if (!json_text_depth_within(text, kMaxArgsDepth)) return fail(args_too_deep_text());
  json args = json::parse(decode_utf8_lossy(text), nullptr, false);
  if (args.is_discarded() || !args.is_object()) return fail("The arguments must be a JSON object.");
  return args;
}

bool dispatch_command(const std::shared_ptr<App>& app, const std::string& name, const json& args, Reply reply) {
  const Command* c = find_command(name);
  if (!c) return false;
  // Checked before the task below takes its copy of the arguments.
  if (!json_depth_within(args, kMaxArgsDepth)) {
    reply(fail(args_too_deep_text()));
    return true;
  }
  if (!c->async) {
    reply(run_body(*c, *app, args));
    return true;
  }
  app->runtime().spawn([app, c, args, reply = std::move(reply)]() mutable { reply(run_body(*c, *app, args)); });
  return true;
}

Result<std::shared_ptr<AppState>> require_state(const App& app, const std::string& command) {
  auto state = app.state();
  if (!state) return fail(state_not_managed_text(command));
  return state;
}

// ---- the inline commands ----------------------------------------------------------------------

CommandResult cmd_log(App& app, const json& args) {
  auto state = require_state(app, "log");
  if (!state) return fail(state.error());
  Args a("log", args);
  auto level = a.text("level");
  if (!level) return fail(level.error());
  auto message = a.text("message");
  if (!message) return fail(message.error());
  LogLevel l = LogLevel::Info;
  if (*level == "warn") l = LogLevel::Warn;
  else if (*level == "error") l = LogLevel::Error;
  else if (*level == "success") l = LogLevel::Success;
  (*state)->engine->log().log(l, std::move(*message));
  return std::string("null");
}

CommandResult cmd_logs(App& app, const json&) {
  auto state = require_state(app, "logs");
  if (!state) return fail(state.error());
  const auto entries = log_entries(*(*state)->engine);
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    serialize_log_entry(entries[i], out);
  }
  out += ']';
  return out;
}

CommandResult cmd_resume(App& app, const json&) {
  auto state = require_state(app, "resume");
  if (!state) return fail(state.error());
  resume_modem(*(*state)->engine);
  return std::string("null");
}

CommandResult cmd_request_sync(App& app, const json& args) {
  auto state = require_state(app, "request_sync");
  if (!state) return fail(state.error());
  auto keep = Args("request_sync", args).flag("keepTimes");
  if (!keep) return fail(keep.error());
  auto queued = queue_clock_sync(*(*state)->engine, *keep);
  if (!queued) return fail(queued.error());
  return std::string("null");
}

CommandResult cmd_set_max_devices(App& app, const json& args) {
  auto state = require_state(app, "set_max_devices");
  if (!state) return fail(state.error());
  auto n = Args("set_max_devices", args).number("n");
  if (!n) return fail(n.error());
  store_max_devices(*(*state)->engine, *n);
  return std::string("null");
}

CommandResult cmd_set_theme(App& app, const json& args) {
  auto state = require_state(app, "set_theme");
  if (!state) return fail(state.error());
  auto theme = Args("set_theme", args).text("theme");
  if (!theme) return fail(theme.error());
  set_theme_setting(*(*state)->engine, *theme);
  auto window = app.desktop().main_window();
  if (!window) return std::string("null");
  const WindowTheme t = *theme == "light"    ? WindowTheme::Light
                        : *theme == "system" ? WindowTheme::System
                                             : WindowTheme::Dark;
  if (auto r = window->set_theme(t); !r) return fail(r.error());
  return std::string("null");
}

CommandResult cmd_set_always_on_top(App& app, const json& args) {
  auto state = require_state(app, "set_always_on_top");
  if (!state) return fail(state.error());
  auto on = Args("set_always_on_top", args).flag("on");
  if (!on) return fail(on.error());
  set_always_on_top_setting(*(*state)->engine, *on);
  auto window = app.desktop().main_window();
  if (!window) return std::string("null");
  if (auto r = window->set_always_on_top(*on); !r) return fail(r.error());
  return std::string("null");
}

CommandResult cmd_update_status(App& app, const json&) {
  auto state = require_state(app, "update_status");
  if (!state) return fail(state.error());
  std::optional<std::string> status;
  {
    std::lock_guard lock((*state)->update.mu);
    status = (*state)->update.last_status;
  }
  return status ? *status : std::string("null");
}

CommandResult cmd_snapshot(App& app, const json& args) {
  auto state = require_state(app, "snapshot");
  if (!state) return fail(state.error());
  auto open = Args("snapshot", args).optional_number("openDevice");
  if (!open) return fail(open.error());
  std::shared_ptr<Engine> engine = (*state)->engine;
  const std::string defaultTarget = (*state)->service.webBase;
  Snapshot s = take_snapshot(*engine, *open, defaultTarget);
  return snapshot_to_json(s);
}

}  // namespace pelmar
