#include "app/setup.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/events.hpp"
#include "app/paths.hpp"
#include "app/runtime.hpp"
#include "app/update/check.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/engine/change_notice.hpp"
#include "core/engine/control.hpp"
#include "core/engine/save_thread.hpp"
#include "core/engine/settings.hpp"
#include "core/link/serial.hpp"
#include "core/link/sim.hpp"
#include "core/service/upload_worker.hpp"
#include "core/store/load.hpp"

namespace pelmar {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_from_passwd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir) return std::nullopt;
  return std::string(pw.pw_dir);
}

// A thread the program cannot do without: its failure ends the program with the message.
void spawn_or_die(const char* message, const std::string& name, std::function<void()> body) {
  if (auto r = spawn_named_thread(name, std::move(body)); !r) {
    std::fprintf(stderr, "%s: %s\n", message, r.error().c_str());
    std::_Exit(101);
  }
}

}  // namespace

SetupOptions SetupOptions::from_environment() {
  SetupOptions o;
  o.simulate = env("PELMAR_SIMULATE");
  o.xdg_data_home = env("XDG_DATA_HOME");
  o.home = env("HOME");
  if (!o.home || o.home->empty()) o.home = home_from_passwd();
  o.updates = release_update_settings();
  return o;
}

Status setup(const std::shared_ptr<App>& app, const SetupOptions& options) {
  // Simulation only for exactly "1".
  const bool simulate = options.simulate && *options.simulate == "1";

  // The data directory; simulated runs keep their own.
  auto appDir = app_data_dir(options.xdg_data_home, options.home);
  if (!appDir) return fail(appDir.error());
  const std::filesystem::path dataDir = simulate ? *appDir / "simulated" : *appDir;
  std::shared_ptr<SimState> sim;
  if (simulate) sim = std::make_shared<SimState>(options.sim_clock);

  // The stores.
  auto loaded = load_state(dataDir, *options.clock);
  if (!loaded) return fail(loaded.error());
  EngineData data = std::move(*loaded);

  // The logger and the engine; the load problems are logged below.
  auto logger = std::make_unique<Logger>(dataDir / "pelmar.log", options.clock);
  const bool logFileRefused = logger->file_refused();
  std::vector<std::string> problems;
  problems.swap(data.queuedErrors);
  PortOpener opener = simulate ? simulator_opener(sim) : PortOpener(open_serial_port);
  auto engine =
      std::make_shared<Engine>(std::move(data), std::move(logger), std::move(opener), HttpAgent{}, options.clock);

  // The first lines reach the file and the ring only: no listener is installed yet.
  for (auto& p : problems) engine->log().error(std::move(p));
  engine->log().info(fmt::format("Pelmar App {} · data in {}", app->version(), decode_utf8_lossy(dataDir.string())));
  if (logFileRefused) engine->log().warn("pelmar.log is not a regular file: the log is kept in memory only");

  // The upload worker and the save thread; they hold the engine weakly and end on its closing flag.
  std::weak_ptr<Engine> weak = engine;
  const std::string defaultTarget = options.service.webBase;
  if (auto r = spawn_named_thread("upload", [weak, defaultTarget] { run_uploader(weak, defaultTarget); }); !r) {
    return fail(r.error());
  }
  if (auto r = spawn_named_thread("flush", [weak] { persist_loop(weak); }); !r) return fail(r.error());

  // One listener for both holders: log lines become `log` events, changes set the flag.
  auto uiDirty = std::make_shared<std::atomic<bool>>(false);
  auto listener = make_ui_listener(app->events(), uiDirty);
  engine->log().set_sink(log_sink_adapter(listener));
  set_listener(*engine, listener);

  // The event pump.
  std::weak_ptr<EventEmitter> events = app->events();
  spawn_or_die("spawn event thread", "ui-events", [events, uiDirty] { changed_pump(events, uiDirty); });

  // The simulated timers' generator.
  if (simulate) {
    engine->log().warn(kSimulationWarning);
    spawn_or_die("failed to spawn thread", "", [sim] { sim_generator_loop(sim); });
  }

  // The stored window settings; window errors are dropped.
  if (auto window = app->desktop().main_window()) {
    (void)window->set_always_on_top(current_settings(*engine).alwaysOnTop);
    (void)window->set_theme(window_theme(current_settings(*engine).theme.value_or("")));
  }

  // From here on the commands find the state.
  auto state = std::make_shared<AppState>();
  state->engine = engine;
  state->simulator = sim;
  state->service = options.service;
  if (options.updates) state->updater = std::make_shared<const UpdateSettings>(*options.updates);
  app->manage(state);

  // Resume communication when it was running at the last exit.
  spawn_or_die("failed to spawn thread", "", [engine = std::move(engine)]() mutable {
    resume_if_running(std::move(engine));
  });

  // The update check: a first cycle at once, then every six hours.
  if (options.updates) start_update_check(app, *options.updates);
  return {};
}

}  // namespace pelmar
