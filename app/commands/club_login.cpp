// The club and the login: the plain settings answer at once, the service calls run as tasks.
#include "app/commands/club_login.hpp"

#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "app/json_out.hpp"
#include "app/runtime.hpp"
#include "core/service/auth.hpp"
#include "core/service/club_change.hpp"
#include "core/service/clubs.hpp"

namespace pelmar {

using nlohmann::json;

// Every argument is read, and the name and PIN measured, before change_club runs, so an error up
// to that point leaves the club untouched. A name or times left out is passed on as an empty
// optional, distinct from an empty text.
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
  if (auto fits = check_setting_text(SettingText::ClubName, *name); !fits) return fail(fits.error());
  if (auto fits = check_setting_text(SettingText::DevicePin, *pin); !fits) return fail(fits.error());
  auto r = change_club(*(*state)->engine, *uuid, *name, *pin, *times);
  if (!r) return fail(r.error());
  return std::string("null");
}

// The argument is read before the state, so a bad uuid is the error reported even when no state is
// managed yet.
CommandResult cmd_club_pin(App& app, const json& args) {
  auto uuid = Args("club_pin", args).text("uuid");
  if (!uuid) return fail(uuid.error());
  auto state = require_state(app, "club_pin");
  if (!state) return fail(state.error());
  std::shared_ptr<AuthState> auth = (*state)->auth;
  const ServiceConfig service = (*state)->service;
  // The lambda borrows auth, uuid and service from this frame, which works because the call waits
  // for the fetch and returns its result.
  auto pin = run_blocking_result([&] { return fetch_club_pin(*auth, *uuid, service); });
  if (!pin) return fail(pin.error());
  std::string out = "{\"name\":";
  // Written through the JSON helper because a quote or backslash in a club's name would otherwise
  // break the object.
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
  setup.hooks.emit_auth = [events](const std::string& payload) {
    // Without an emitter the payload is dropped, and an emit error is ignored, so the page's
    // absence doesn't fail the login.
    if (events) (void)events->emit("auth", payload);
  };
  std::shared_ptr<Desktop> desktop = app.desktop_ptr();
  // Both hooks hold their own shared pointer instead of a reference to app, so they remain usable
  // if called after this command has returned.
  setup.hooks.open_browser = [desktop](const std::string& url) { return desktop->open_url(url); };
  auto url = run_blocking_result([&] { return login_start(setup); });
  if (!url) return fail(url.error());
  return json_string(*url);
}

// Runs on the calling thread, with no run_blocking_result as in the two service commands.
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
  // The answer is null whether or not there was a login to forget.
  return std::string("null");
}

}  // namespace pelmar
