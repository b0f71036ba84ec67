// Starting and stopping communication, choosing the port and listing the ports.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/ports.hpp"
#include "app/runtime.hpp"
#include "core/engine/control.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/change_notice.hpp"

namespace pelmar {

using nlohmann::json;

CommandResult cmd_start(App& app, const json&) {
  auto state = require_state(app, "start");
  if (!state) return fail(state.error());
  std::shared_ptr<Engine> engine = (*state)->engine;
  auto r = run_blocking_result([engine] { return start_engine(engine); });
  if (!r) return fail(r.error());
  return std::string("null");
}

CommandResult cmd_stop(App& app, const json&) {
  auto state = require_state(app, "stop");
  if (!state) return fail(state.error());
  std::shared_ptr<Engine> engine = (*state)->engine;
  // Both steps share one closure: if stop_engine throws, the setting is left as it was and the
  // caller gets the run_blocking error instead of null.
  auto r = run_blocking([engine] {
    stop_engine(*engine);
    // The operator's stop is the one place that forgets that communication was running.
    change_settings(*engine, [](Config& c) { c.wasRunning = false; });
  });
  if (!r) return fail(r.error());
  return std::string("null");
}

// Stores the choice first, then restarts only an engine that was polling: with a path it stops and
// starts again, without one it stops and stays stopped. An engine that was not running just keeps
// the new setting.
Status engine_select_port(const std::shared_ptr<Engine>& engine, const std::optional<std::string>& path, bool manual) {
  bool wasRunning = false;
  {
    // The lock covers only this read; change_settings, stop_engine and start_engine below are
    // called without poll_mu held by this function.
    std::lock_guard lock(engine->poll_mu);
    wasRunning = engine->poll.running;
  }
  change_settings(*engine, [&](Config& c) {
    c.selectedPortPath = path;
    // An automatic choice leaves manualPort alone; a manual one with no path clears it.
    if (manual) c.manualPort = path;
    c.modemNetwork.reset();
  });
  if (path) engine->log().success(fmt::format("Selected port: {}", *path));
  notify_changed(*engine);
  if (!wasRunning) return {};
  stop_engine(*engine);
  if (!path) return {};
  return start_engine(engine);
}

CommandResult cmd_set_port(App& app, const json& args) {
  auto state = require_state(app, "set_port");
  if (!state) return fail(state.error());
  Args a("set_port", args);
  auto path = a.optional_text("path");
  if (!path) return fail(path.error());
  auto manual = a.flag("manual");
  if (!manual) return fail(manual.error());
  std::shared_ptr<Engine> engine = (*state)->engine;
  // Capturing by reference works because run_blocking_result calls the closure on this thread
  // before it returns. `path` is a Result around an optional, so *path may still be empty, which
  // deselects the port.
  auto r = run_blocking_result([&] { return engine_select_port(engine, *path, *manual); });
  if (!r) return fail(r.error());
  return std::string("null");
}

CommandResult cmd_list_ports(App& app, const json&) {
  auto state = require_state(app, "list_ports");
  if (!state) return fail(state.error());
  // A simulated run answers with this one fixed entry and does not reach enumerate_ports.
  if ((*state)->simulator) return port_list_json({PortInfo{"sim", {"simulated modem"}}});
  auto ports = run_blocking_result([] { return enumerate_ports(); });
  if (!ports) return fail(ports.error());
  return port_list_json(*ports);
}

}  // namespace pelmar
