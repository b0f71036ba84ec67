// Starting, stopping, pausing and resuming communication, and asking for a clock sync.
#include "app/commands/run.hpp"

#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "app/runtime.hpp"
#include "core/engine/control.hpp"

namespace pelmar {

using nlohmann::json;

// The task holds its own shared_ptr to the engine, so the engine stays alive until start_engine
// returns. A failure from start_engine comes back through run_blocking_result and becomes the
// command's answer.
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
  // The lambda returns nothing, so an error in r can only come from run_blocking itself, not from
  // what stop_by_operator did.
  auto r = run_blocking([engine] { stop_by_operator(*engine); });
  if (!r) return fail(r.error());
  return std::string("null");
}

CommandResult cmd_pause(App& app, const json&) {
  auto state = require_state(app, "pause");
  if (!state) return fail(state.error());
  pause_modem(*(*state)->engine);
  return std::string("null");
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
  // The flag is read before the engine is touched, so a bad argument queues nothing.
  auto keep = Args("request_sync", args).flag("keepTimes");
  if (!keep) return fail(keep.error());
  // A request that queue_clock_sync refuses reaches the page as that call's error text.
  auto queued = queue_clock_sync(*(*state)->engine, *keep);
  if (!queued) return fail(queued.error());
  return std::string("null");
}

}  // namespace pelmar
