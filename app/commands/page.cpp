// The log, the snapshot, build information, links and the clipboard.
#include "app/commands/page.hpp"

#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "app/events.hpp"
#include "app/json_out.hpp"
#include "app/snapshot.hpp"
#include "core/base/log.hpp"

namespace pelmar {

using nlohmann::json;

CommandResult cmd_log(App& app, const json& args) {
  auto state = require_state(app, "log");
  if (!state) return fail(state.error());
  Args a("log", args);
  auto level = a.text("level");
  if (!level) return fail(level.error());
  auto message = a.text("message");
  if (!message) return fail(message.error());
  // Info is also the fallback: an unknown level such as "debug" or "WARN" is logged as info and
  // not refused, so the message isn't lost.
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
    // The comma goes before every entry but the first, so an empty log gives [] and two entries
    // give [a,b].
    if (i) out += ',';
    serialize_log_entry(entries[i], out);
  }
  out += ']';
  return out;
}

CommandResult cmd_snapshot(App& app, const json& args) {
  auto state = require_state(app, "snapshot");
  if (!state) return fail(state.error());
  // Null or absent gives an empty optional, while -1 or 2.5 ends the command with an error before
  // any snapshot is taken.
  auto open = Args("snapshot", args).optional_number("openDevice");
  if (!open) return fail(open.error());
  std::shared_ptr<Engine> engine = (*state)->engine;
  // Read from the managed service settings, so the snapshot gets the address this state was set up
  // with, such as a loopback one in tests.
  const std::string defaultTarget = (*state)->service.webBase;
  Snapshot s = take_snapshot(*engine, *open, defaultTarget);
  return snapshot_to_json(s);
}

// The version comes from the application handle, but the simulate flag needs the managed state, so
// the whole answer is an error until set-up has placed it.
CommandResult cmd_app_info(App& app, const json&) {
  auto state = require_state(app, "app_info");
  if (!state) return fail(state.error());
  std::string out = "{\"version\":";
  append_json_string(out, app.version());
  // The system, architecture and updates values are fixed text, not detected at run time.
  out += ",\"os\":\"linux\",\"arch\":\"x86_64\",\"simulate\":";
  append_json_bool(out, (*state)->simulator != nullptr);
  out += ",\"updates\":true}";
  return out;
}

bool is_openable_link(const std::string& url) { return url.size() >= 8 && url.starts_with("https://"); }

CommandResult cmd_open_url(App& app, const json& args) {
  auto url = Args("open_url", args).text("url");
  if (!url) return fail(url.error());
  // Checked before the desktop is asked, since the system's default handler would choose a program
  // for other schemes too, such as file: or mailto:.
  if (!is_openable_link(*url)) return fail("only https links open from the app");
  if (auto r = app.desktop().open_url(*url); !r) return fail(r.error());
  return std::string("null");
}

// Like open_url, this needs no managed state and so works before set-up has placed one. An empty
// text is passed on as it is.
CommandResult cmd_copy_text(App& app, const json& args) {
  auto text = Args("copy_text", args).text("text");
  if (!text) return fail(text.error());
  if (auto r = app.desktop().copy_text(*text); !r) return fail(r.error());
  return std::string("null");
}

}  // namespace pelmar
