// The device count, the theme, always on top and the times target.
#include "app/commands/settings.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "core/base/text.hpp"
#include "core/engine/change_notice.hpp"
#include "core/engine/control.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/settings.hpp"

namespace pelmar {

using nlohmann::json;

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
  // The text is checked before it is stored, so a refused theme changes neither the setting nor
  // the window.
  if (auto fits = check_setting_text(SettingText::Theme, *theme); !fits) return fail(fits.error());
  // The setting goes in before the window is touched: it is kept even when there is no window or
  // the window answers with an error.
  set_theme_setting(*(*state)->engine, *theme);
  auto window = app.desktop().main_window();
  if (!window) return std::string("null");
  if (auto r = window->set_theme(window_theme(*theme)); !r) return fail(r.error());
  return std::string("null");
}

CommandResult cmd_set_always_on_top(App& app, const json& args) {
  auto state = require_state(app, "set_always_on_top");
  if (!state) return fail(state.error());
  auto on = Args("set_always_on_top", args).flag("on");
  if (!on) return fail(on.error());
  set_always_on_top_setting(*(*state)->engine, *on);
  auto window = app.desktop().main_window();
  // Having no window is not a failure, since the setting above has already been handed to the
  // engine.
  if (!window) return std::string("null");
  if (auto r = window->set_always_on_top(*on); !r) return fail(r.error());
  return std::string("null");
}

std::string normalize_times_target(const std::string& url) {
  std::string_view t = trim_ws(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (ascii_istarts_with(t, "http://") || ascii_istarts_with(t, "https://")) return std::string(t);
  return "http://" + std::string(t);
}

CommandResult cmd_set_host(App& app, const json& args) {
  auto state = require_state(app, "set_host");
  if (!state) return fail(state.error());
  auto url = Args("set_host", args).text("url");
  if (!url) return fail(url.error());
  Engine& engine = *(*state)->engine;
  const std::string target = normalize_times_target(*url);
  if (auto fits = check_setting_text(SettingText::TimesTarget, target); !fits) return fail(fits.error());
  change_settings(engine, [&](Config& c) { c.apiUrl = target; });
  engine.log().info(fmt::format("Times will be sent to {}", target));
  notify_changed(engine);
  return std::string("null");
}

}  // namespace pelmar
