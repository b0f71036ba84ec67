/*
 * Turns a state not yet placed into the command's error, so callers can dereference a successful
 * result.
 */
#include "app/commands/common.hpp"

#include "app/args.hpp"

namespace pelmar {

Result<std::shared_ptr<AppState>> require_state(const App& app, const std::string& command) {
  auto state = app.state();
  if (!state) return fail(state_not_managed_text(command));
  return state;
}

}  // namespace pelmar
