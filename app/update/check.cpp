/*
 * Looks for a newer release in the background and holds its bytes in memory for a later install.
 * The thread runs one cycle after another; a cycle goes from check to download to the pending
 * slot, which state.update.mu guards. Errors travel back as a Status to run_update_cycle, so a
 * failed cycle leaves the loop running.
 */
#include "app/update/check.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/events.hpp"
#include "app/json_out.hpp"
#include "app/runtime.hpp"
#include "core/base/log.hpp"

namespace pelmar {

namespace {

// `state` goes in unescaped, so it must be plain text without quotes; the version is escaped.
std::string update_status_json(const char* state, const std::string& version) {
  std::string out = "{\"state\":\"";
  out += state;
  out += "\",\"version\":";
  append_json_string(out, version);
  out += '}';
  return out;
}

// The cycle's own steps; a failure's text goes to the caller's one WARN line.
Status cycle(App& app, AppState& state, const UpdateSettings& settings) {
  auto updater = Updater::make(settings);
  if (!updater) return fail(updater.error());
  auto found = updater->check();
  if (!found) return fail(found.error());
  if (!*found) return {};
  const UpdateRelease& release = **found;
  {
    // The lock covers just this comparison and is not held during the download, so other users of
    // the slot needn't wait for the network.
    std::lock_guard lock(state.update.mu);
    if (state.update.pending && state.update.pending->version == release.version) return {};
  }
  Logger& log = state.engine->log();
  log.info(fmt::format("Downloading Pelmar App {}", release.version));
  set_update_status(app, update_status_json("downloading", release.version));
  auto bytes = updater->download(release);
  if (!bytes) return fail(bytes.error());
  {
    PendingUpdate update{release.version, release.signature, std::move(*bytes)};
    std::lock_guard lock(state.update.mu);
    // Stored before "ready" is reported, so whoever acts on that message can find the update.
    state.update.pending = std::move(update);
  }
  log.success(fmt::format("Pelmar App {} is ready to install", release.version));
  set_update_status(app, update_status_json("ready", release.version));
  return {};
}

}  // namespace

void run_update_cycle(App& app, const UpdateSettings& settings) {
  auto state = app.state();
  if (!state) return;
  // This text stands when something other than a std::exception is thrown, as the last handler
  // leaves r alone.
  Status r = fail("the update check stopped abnormally");
  try {
    r = cycle(app, *state, settings);
  } catch (const std::exception& e) {
    r = fail(fmt::format("the update check stopped abnormally: {}", e.what()));
  } catch (...) {
  }
  if (!r) state->engine->log().warn(fmt::format("Couldn't check for updates: {}", r.error()));
}

void update_check_loop(std::weak_ptr<App> weak, UpdateSettings settings) {
  for (;;) {
    {
      // The strong reference ends with this block, before the sleep. Held any longer, it would
      // keep the application alive for the whole interval.
      auto app = weak.lock();
      if (!app) return;
      run_update_cycle(*app, settings);
    }
    settings.clock->sleep_for(kUpdateInterval);
  }
}

void start_update_check(const std::shared_ptr<App>& app, UpdateSettings settings) {
  std::weak_ptr<App> weak = app;
  auto started = spawn_named_thread("update-check", [weak, settings = std::move(settings)]() mutable {
    update_check_loop(std::move(weak), std::move(settings));
  });
  if (!started) {
    if (auto state = app->state()) {
      state->engine->log().warn(fmt::format("Couldn't check for updates: {}", started.error()));
    }
  }
}

}  // namespace pelmar
