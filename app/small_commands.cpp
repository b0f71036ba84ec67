// The short commands: build information, pause, the times target, the club, the login, links,
// the clipboard, and the service and update commands that only hand over to their subsystem.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/json_out.hpp"
#include "app/runtime.hpp"
#include "app/update_check.hpp"
#include "core/service/auth.hpp"
#include "core/service/clubs.hpp"
#include "core/engine/control.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/settings.hpp"
#include "core/base/text.hpp"
#include "core/engine/change_notice.hpp"
#include "core/service/club_change.hpp"

namespace pelmar {

using nlohmann::json;

// Builds the JSON by hand: only the version and the simulate flag are computed, the rest is
// literal text. The version goes through append_json_string because it has to become a quoted JSON
// string.
CommandResult cmd_app_info(App& app, const json&) {
  auto state = require_state(app, "app_info");
  if (!state) return fail(state.error());
  std::string out = "{\"version\":";
  append_json_string(out, app.version());
  out += ",\"os\":\"linux\",\"arch\":\"x86_64\",\"simulate\":";
  append_json_bool(out, (*state)->simulator != nullptr);
  out += ",\"updates\":true}";
  return out;
}

CommandResult cmd_pause(App& app, const json&) {
  auto state = require_state(app, "pause");
  if (!state) return fail(state.error());
  pause_modem(*(*state)->engine);
  return std::string("null");
}

namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string normalize_times_target(const std::string& url) {
  std::string_view t = trim_ws(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (starts_with_ascii_nocase(t, "http://") || starts_with_ascii_nocase(t, "https://")) return std::string(t);
  return "http://" + std::string(t);
}

CommandResult cmd_set_host(App& app, const json& args) {
  auto state = require_state(app, "set_host");
  if (!state) return fail(state.error());
  auto url = Args("set_host", args).text("url");
  if (!url) return fail(url.error());
  Engine& engine = *(*state)->engine;
  const std::string target = normalize_times_target(*url);
  // The normalized form is what gets stored and logged, and it is stored before notify_changed
  // announces the change.
  change_settings(engine, [&](Config& c) { c.apiUrl = target; });
  engine.log().info(fmt::format("Times will be sent to {}", target));
  notify_changed(engine);
  return std::string("null");
}

// All four arguments are read before change_club is called, so a bad one is reported with the club
// unchanged. `uuid` and `pin` are required; `name` and `times` may be absent and are then passed
// on as empty optionals.
CommandResult cmd_set_club(App& app, const json& args) {
  auto state = require_state(app, "set_club");
  if (!state) return fail(state.error());
  Args a("set_club", args);
  auto uuid = a.text("uuid");
  if (!uuid) return fail(uuid.error());
  auto name = a.optional_text("name");
  if (!name) return fail(name.error());
  auto pin = a.text("pin");
  if (!pin) return fail(pin.error());
  auto times = a.optional_text("times");
  if (!times) return fail(times.error());
  auto r = change_club(*(*state)->engine, *uuid, *name, *pin, *times);
  if (!r) return fail(r.error());
  return std::string("null");
}

CommandResult cmd_login_cancel(App& app, const json&) {
  auto state = require_state(app, "login_cancel");
  if (!state) return fail(state.error());
  cancel_pending_login(*(*state)->auth);
  return std::string("null");
}

CommandResult cmd_login_forget(App& app, const json&) {
  auto state = require_state(app, "login_forget");
  if (!state) return fail(state.error());
  forget_login(*(*state)->auth);
  return std::string("null");
}

bool is_openable_link(const std::string& url) { return url.size() >= 8 && url.starts_with("https://"); }

// Needs no AppState, unlike most commands here; the link is checked before the desktop sees it.
CommandResult cmd_open_url(App& app, const json& args) {
  auto url = Args("open_url", args).text("url");
  if (!url) return fail(url.error());
  if (!is_openable_link(*url)) return fail("only https links open from the app");
  if (auto r = app.desktop().open_url(*url); !r) return fail(r.error());
  return std::string("null");
}

CommandResult cmd_copy_text(App& app, const json& args) {
  auto text = Args("copy_text", args).text("text");
  if (!text) return fail(text.error());
  if (auto r = app.desktop().copy_text(*text); !r) return fail(r.error());
  return std::string("null");
}

// The argument is read before the state, so a bad `uuid` is the error reported when both are
// wrong. The closure refers to the local `auth` and `service`, which stay alive because
// run_blocking_result finishes the call before returning.
CommandResult cmd_club_pin(App& app, const json& args) {
  auto uuid = Args("club_pin", args).text("uuid");
  if (!uuid) return fail(uuid.error());
  auto state = require_state(app, "club_pin");
  if (!state) return fail(state.error());
  std::shared_ptr<AuthState> auth = (*state)->auth;
  const ServiceConfig service = (*state)->service;
  auto pin = run_blocking_result([&] { return fetch_club_pin(*auth, *uuid, service); });
  if (!pin) return fail(pin.error());
  std::string out = "{\"name\":";
  append_json_string(out, pin->name);
  out += ",\"pin\":";
  append_json_string(out, pin->pin);
  out += '}';
  return out;
}

CommandResult cmd_login_start(App& app, const json&) {
  auto state = require_state(app, "login_start");
  if (!state) return fail(state.error());
  LoginSetup setup;
  setup.engine = (*state)->engine;
  setup.auth = (*state)->auth;
  setup.service = (*state)->service;
  std::shared_ptr<EventEmitter> events = app.events();
  // The hooks own shared pointers to the emitter and the desktop instead of referring to `app`, so
  // they stay usable if they are called after this command has returned. A failed emit is dropped,
  // and without an emitter nothing is sent.
  setup.hooks.emit_auth = [events](const std::string& payload) {
    if (events) (void)events->emit("auth", payload);
  };
  std::shared_ptr<Desktop> desktop = app.desktop_ptr();
  setup.hooks.open_browser = [desktop](const std::string& url) { return desktop->open_url(url); };
  auto url = run_blocking_result([&] { return login_start(setup); });
  if (!url) return fail(url.error());
  return json_string(*url);
}

CommandResult cmd_install_update(App& app, const json&) {
  auto state = require_state(app, "install_update");
  if (!state) return fail(state.error());
  std::optional<PendingUpdate> pending;
  {
    // Moves the pending update out under the lock, so of two calls at once only one gets it and
    // the other answers "no update is ready". It is not put back when a later step fails.
    std::lock_guard lock((*state)->update.mu);
    pending.swap((*state)->update.pending);
  }
  if (!pending) return fail("no update is ready");
  std::shared_ptr<Engine> engine = (*state)->engine;
  engine->log().info(fmt::format("Installing Pelmar App {}", pending->version));
  // Checked while communication still runs: a package refused here changes nothing.
  if (auto r = verify_update(**state, *pending); !r) return fail(r.error());
  // A failed shutdown does not stop the installation: run_blocking turns an exception into an
  // error, which is logged only after install_update_now has been tried.
  auto down = run_blocking([engine] { shutdown_engine(*engine); });
  auto installed = run_blocking_result([&] { return install_update_now(**state, *pending); });
  if (!down) {
    engine->log().error(
        fmt::format("Couldn't shut down before installing Pelmar App {}: {}", pending->version, down.error()));
  }
  // The old program file is intact when installing failed: restart all the same, so that the
  // engine runs again and communication that was running resumes.
  if (!installed) {
    engine->log().error(fmt::format("Couldn't install Pelmar App {}: {}", pending->version, installed.error()));
  }
  // Reached whether or not installing succeeded; the answer below is given only if restart
  // returns.
  app.desktop().restart();
  if (!installed) return fail(installed.error());
  return std::string("null");
}

}  // namespace pelmar
