/*
 * Finds a command by name in one constant table and runs its function, either inside the call or
 * as a task on the runtime. dispatch_command looks up the row, checks the nesting of the arguments
 * and hands the row to run_body, which turns exceptions into failures so that the reply is still
 * called. parse_command_args is the step before that for callers holding raw text, and checks the
 * text's bounds before building a value. The table is the only shared data and never changes.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/commands/club_login.hpp"
#include "app/commands/common.hpp"
#include "app/commands/page.hpp"
#include "app/commands/port_modem.hpp"
#include "app/commands/run.hpp"
#include "app/commands/settings.hpp"
#include "app/commands/update.hpp"
#include "app/runtime.hpp"
#include "core/base/json_text.hpp"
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

// The size must match the number of rows. An extra row does not compile, but a missing one would
// leave an entry with an empty name and a null body, which find_command would return for an empty
// name.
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

// The pointer refers to the constant table and stays valid for the whole program, so a task can
// keep it.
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
    // A command run as a task answers with the fixed text instead of the exception's own; one run
    // inside the call passes on what().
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

std::string args_too_many_values_text() {
  return fmt::format("The command's arguments hold more than {} values.", kMaxArgsValues);
}

Result<json> parse_command_args(std::string_view text) {
  if (text.empty()) return json::object();
  // The parser itself copes with any depth, but the value it builds would be copied and written
  // recursively later, and each value it builds is many times its text: refuse either before
  // it exists.
  switch (json_text_bounds(text, kMaxArgsDepth, kMaxArgsValues)) {
    case JsonTextBounds::TooDeep: return fail(args_too_deep_text());
    case JsonTextBounds::TooManyValues: return fail(args_too_many_values_text());
    case JsonTextBounds::Within: break;
  }
  // Decoding comes first, so invalid UTF-8 does not make the parse fail. Valid JSON that is not an
  // object, such as [1] or null, is refused like malformed text.
  json args = json::parse(decode_utf8_lossy(text), nullptr, false);
  if (args.is_discarded() || !args.is_object()) return fail("The arguments must be a JSON object.");
  return args;
}

bool dispatch_command(const std::shared_ptr<App>& app, const std::string& name, const json& args, Reply reply) {
  const Command* c = find_command(name);
  if (!c) return false;
  // Checked before the task below takes its copy of the arguments.
  if (!json_depth_within(args, kMaxArgsDepth)) {
    // The name was recognised and the call is answered here, so the result is true; false would
    // make the caller answer a second time.
    reply(fail(args_too_deep_text()));
    return true;
  }
  if (!c->async) {
    // The reply runs before dispatch_command returns, on the caller's thread.
    reply(run_body(*c, *app, args));
    return true;
  }
  // The task takes its own share of app and its own copy of args, because the caller's references
  // may be gone by the time it runs.
  app->runtime().spawn([app, c, args, reply = std::move(reply)]() mutable { reply(run_body(*c, *app, args)); });
  return true;
}

}  // namespace pelmar
