// Choosing and listing the ports, and reading and programming the modem's radio network, over
// the running link or over a link opened for the one exchange while communication is stopped.
#include "app/commands/port_modem.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "app/ports.hpp"
#include "app/runtime.hpp"
#include "core/engine/change_notice.hpp"
#include "core/engine/control.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/settings.hpp"
#include "core/link/link.hpp"
#include "core/link/modem.hpp"

namespace pelmar {

using nlohmann::json;

Status engine_select_port(const std::shared_ptr<Engine>& engine, const std::optional<std::string>& path, bool manual) {
  bool wasRunning = false;
  {
    std::lock_guard lock(engine->poll_mu);
    wasRunning = engine->poll.running;
  }
  change_settings(*engine, [&](Config& c) {
    c.selectedPortPath = path;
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
  if (auto fits = check_setting_text(SettingText::PortPath, *path); !fits) return fail(fits.error());
  std::shared_ptr<Engine> engine = (*state)->engine;
  auto r = run_blocking_result([&] { return engine_select_port(engine, *path, *manual); });
  if (!r) return fail(r.error());
  return std::string("null");
}

CommandResult cmd_list_ports(App& app, const json&) {
  auto state = require_state(app, "list_ports");
  if (!state) return fail(state.error());
  if ((*state)->simulator) return port_list_json({PortInfo{"sim", {"simulated modem"}}});
  auto ports = run_blocking_result([] { return enumerate_ports(); });
  if (!ports) return fail(ports.error());
  return port_list_json(*ports);
}

namespace {

// The modem writes the number in decimal but reads it back in hexadecimal: only 0 to 9 read
// back as written, so a larger number would leave the modem reprogrammed and the check failing.
constexpr uint32_t kHighestNetwork = 9;

// Runs the AT operation on the modem: over the running session's link, or over a link of its
// own held in the exchange slot while communication is stopped. The engine takes control_mu
// across its look at the session and the open, so a start never holds the port meanwhile.
template <class Op>
auto modem_exchange(const std::shared_ptr<Engine>& engine, Op op) -> std::invoke_result_t<Op, Link&> {
  using R = std::invoke_result_t<Op, Link&>;
  auto exchange = begin_modem_exchange(engine);
  if (!exchange) return R(fail(exchange.error()));
  // The exchange ends however the operation leaves: a slot still holding the link would keep
  // every later start waiting for it, and the port open, for good.
  struct EndExchange {
    Engine& engine;
    ExchangeLink& exchange;
    ~EndExchange() {
      try {
        end_modem_exchange(engine, exchange);
      } catch (...) {
      }
    }
  } end{*engine, *exchange};
  if (!exchange->link) return R(fail("the port is closed"));
  return op(*exchange->link);
}

}  // namespace

Result<uint32_t> engine_read_network(const std::shared_ptr<Engine>& engine) {
  auto n = modem_exchange(engine, [&](Link& link) { return query_network(link, *engine->clock); });
  // Once the app is closing the settings stay as the final save left them: an exchange refused
  // or cut short by the teardown says nothing about the modem.
  const bool closing = engine->closing.load();
  if (n) {
    engine->log().info(fmt::format("Modem network is {}", *n));
    if (!closing) change_settings(*engine, [&](Config& c) { c.modemNetwork = *n; });
  } else {
    engine->log().error(fmt::format("Couldn't read the modem: {}", n.error()));
    if (!closing) change_settings(*engine, [](Config& c) { c.modemNetwork.reset(); });
  }
  notify_changed(*engine);
  return n;
}

Status engine_program_network(const std::shared_ptr<Engine>& engine, uint32_t network) {
  if (network > kHighestNetwork) {
    return fail(fmt::format("The modem network must be a number from 0 to {}", kHighestNetwork));
  }
  engine->log().warn(fmt::format("Programming the modem to network {}", network));
  auto r = modem_exchange(engine, [&](Link& link) { return set_network(link, network, *engine->clock); });
  if (r) {
    engine->log().success(fmt::format("Modem programmed to network {}", network));
    if (!engine->closing.load()) change_settings(*engine, [&](Config& c) { c.modemNetwork = network; });
  } else {
    engine->log().error(fmt::format("Reprogramming the modem failed: {}", r.error()));
  }
  notify_changed(*engine);
  return r;
}

CommandResult cmd_read_modem_network(App& app, const json&) {
  auto state = require_state(app, "read_modem_network");
  if (!state) return fail(state.error());
  std::shared_ptr<Engine> engine = (*state)->engine;
  auto n = run_blocking_result([engine] { return engine_read_network(engine); });
  if (!n) return fail(n.error());
  return std::to_string(*n);
}

CommandResult cmd_program_modem_network(App& app, const json& args) {
  auto state = require_state(app, "program_modem_network");
  if (!state) return fail(state.error());
  auto network = Args("program_modem_network", args).number("network");
  if (!network) return fail(network.error());
  std::shared_ptr<Engine> engine = (*state)->engine;
  auto r = run_blocking_result([&] { return engine_program_network(engine, *network); });
  if (!r) return fail(r.error());
  return std::string("null");
}

}  // namespace pelmar
