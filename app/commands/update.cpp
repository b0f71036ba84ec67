// The last update check's status, and installing the update it found.
#include "app/commands/update.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "app/update/install.hpp"
#include "core/engine/control.hpp"

namespace pelmar {

using nlohmann::json;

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

CommandResult cmd_install_update(App& app, const json&) {
  auto state = require_state(app, "install_update");
  if (!state) return fail(state.error());
  std::optional<PendingUpdate> pending;
  {
    std::lock_guard lock((*state)->update.mu);
    pending.swap((*state)->update.pending);
  }
  if (!pending) return fail("no update is ready");
  std::shared_ptr<Engine> engine = (*state)->engine;
  engine->log().info(fmt::format("Installing Pelmar App {}", pending->version));
  // Checked while communication still runs: a package refused here changes nothing.
  if (auto r = verify_update(**state, *pending); !r) return fail(r.error());
  auto down = run_blocking([engine] { shutdown_engine(*engine); });
  // Verified above, and the bytes are this call's own: they are not checked a second time.
  const std::filesystem::path& program = (*state)->updater->program;
  auto installed = run_blocking_result([&] { return install_package(pending->bytes, program); });
  if (!down) {
    engine->log().error(
        fmt::format("Couldn't shut down before installing Pelmar App {}: {}", pending->version, down.error()));
  }
  // The old program file is intact when installing failed: restart all the same, so that the
  // engine runs again and communication that was running resumes.
  if (!installed) {
    engine->log().error(fmt::format("Couldn't install Pelmar App {}: {}", pending->version, installed.error()));
  }
  app.desktop().restart();
  if (!installed) return fail(installed.error());
  return std::string("null");
}

}  // namespace pelmar
