/*
 * Records what the application sends out and runs whole applications against those records at
 * twenty times real speed. SetUpApp ties the parts together: it fills the options with a temporary
 * folder and a paced clock, runs setup, and shuts the engine down before its members go. Commands
 * go through call, which turns the dispatcher's callback into a blocking answer with a cap;
 * call_ok and call_err build on it and report the wrong outcome as a test failure. The recorders
 * guard their lists with a mutex because engine threads may write while a test reads.
 */
#include "app_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "app/dispatcher.hpp"
#include "core/engine/control.hpp"
#include "core/engine/settings.hpp"
#include "core/link/sim.hpp"

namespace pelmar::testing {

Status RecordingEmitter::emit(const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(mu_);
  // A failed emit is not recorded, so events() holds only what was accepted.
  if (fail_) return fail(*fail_);
  events_.push_back({event, payload_json});
  return {};
}

std::vector<Emitted> RecordingEmitter::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Emitted> RecordingEmitter::named(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<Emitted> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

size_t RecordingEmitter::count(const std::string& name) const { return named(name).size(); }

void RecordingEmitter::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// An empty optional makes emits succeed again; events already recorded stay.
void RecordingEmitter::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fail_ = std::move(text);
}

Status FakeWindow::set_always_on_top(bool on) {
  std::lock_guard lock(mu);
  // The request is recorded even when it then fails, unlike in FakeDesktop, which records only
  // what succeeded.
  onTop.push_back(on);
  if (error) return fail(*error);
  return {};
}

Status FakeWindow::set_theme(shell::Theme theme) {
  std::lock_guard lock(mu);
  themes.push_back(theme);
  if (error) return fail(*error);
  return {};
}

Status FakeDesktop::copy_text(const std::string& text) {
  std::lock_guard lock(mu);
  if (clipboardError) return fail(*clipboardError);
  copied.push_back(text);
  return {};
}

Status FakeDesktop::open_url(const std::string& url) {
  std::lock_guard lock(mu);
  if (openerError) return fail(*openerError);
  opened.push_back(url);
  return {};
}

PacedClock::PacedClock(int64_t start_us) : start_us_(start_us), origin_(std::chrono::steady_clock::now()) {}

int64_t PacedClock::now_us() const {
  const auto real = std::chrono::steady_clock::now() - origin_;
  // Real time is scaled in whole microseconds: 150 ms elapsed is 150,000, times 20 gives
  // 3,000,000, so 3 s have passed on this clock.
  return start_us_ + std::chrono::duration_cast<std::chrono::microseconds>(real).count() * kScale;
}

void PacedClock::sleep_for(std::chrono::milliseconds d) {
  std::shared_ptr<std::function<void(std::chrono::milliseconds)>> hook;
  std::shared_ptr<std::function<bool()>> caught_up;
  {
    // Only the pointers are copied under the lock. The hook then runs without it, so it may
    // replace itself through on_sleep, and the copy keeps the running function alive.
    std::lock_guard lock(hook_mu_);
    hook = hook_;
    caught_up = caught_up_;
  }
  if (hook) (*hook)(d);
  // The result is ignored: if the condition does not hold within the cap, the sleep goes on
  // anyway.
  if (caught_up) (void)eventually(*caught_up, kWaitCap);
  // Converted to microseconds before the division, as whole milliseconds would lose short sleeps:
  // 10 ms becomes 500 microseconds, not 0.
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(d) / kScale);
}

void PacedClock::on_sleep(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard lock(hook_mu_);
  // An empty function becomes a null pointer, the only thing sleep_for tests before calling.
  hook_ = hook ? std::make_shared<std::function<void(std::chrono::milliseconds)>>(std::move(hook)) : nullptr;
}

void PacedClock::wait_before_sleeping_for(std::function<bool()> caught_up) {
  std::lock_guard lock(hook_mu_);
  caught_up_ = caught_up ? std::make_shared<std::function<bool()>>(std::move(caught_up)) : nullptr;
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("pelmar-app-test-" + std::to_string(rd()) + std::to_string(rd()));
    // False means that the name was already taken, and another is drawn; other failures throw.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code is used so that a failed removal does not throw from the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

Result<std::string> call(const std::shared_ptr<App>& app, const std::string& name, const nlohmann::json& args) {
  // Shared with the callback, because an answer may still come after this function has given up
  // waiting.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  auto answers = std::make_shared<std::atomic<int>>(0);
  const bool known = dispatch_command(app, name, args, [promise, answers](Result<std::string> r) {
    // A second set_value would throw on whichever thread answers; the counter turns a repeated
    // answer into a test failure instead.
    if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
    else ADD_FAILURE() << "a call was answered twice";
  });
  if (!known) return fail(command_not_found_text(name));
  if (future.wait_for(kWaitCap) != std::future_status::ready) return fail("no answer within the cap");
  return future.get();
}

nlohmann::json call_ok(const std::shared_ptr<App>& app, const std::string& name, const nlohmann::json& args) {
  auto r = call(app, name, args);
  if (!r) {
    ADD_FAILURE() << name << " failed: " << r.error();
    // Becomes JSON null, which is also a valid answer of many commands; the reported failure is
    // what tells them apart.
    return nullptr;
  }
  return nlohmann::json::parse(*r);
}

std::string call_err(const std::shared_ptr<App>& app, const std::string& name, const nlohmann::json& args) {
  auto r = call(app, name, args);
  if (r) {
    ADD_FAILURE() << name << " succeeded with " << *r;
    return {};
  }
  return r.error();
}

SetUpApp::SetUpApp(bool simulate, std::shared_ptr<FakeWindow> window,
                   const std::function<void(const std::filesystem::path&)>& prepare) {
  desktop->window = std::move(window);
  app = std::make_shared<App>(events, desktop);
  if (simulate) options.simulate = "1";
  options.xdg_data_home = dir.path().string();
  options.home = dir.path().string();
  options.clock = clock;
  // Runs after options.simulate is set, since dataDir depends on it, and before setup can read the
  // folder. Only the temporary root exists so far, so prepare must create the data folder itself
  // if it writes there.
  if (prepare) prepare(dataDir());
  setupResult = setup(app, options);
  // There is no state to look at when set-up failed early, and without a simulator there are no
  // answers to wait for.
  if (auto state = app->state(); state && state->simulator) {
    clock->wait_before_sleeping_for([sim = state->simulator] { return sim_answers_taken(*sim); });
  }
}

SetUpApp::~SetUpApp() {
  // The hook goes first: the shutdown may still sleep, and a test's hook may refer to locals that
  // were destroyed before this fixture.
  clock->on_sleep(nullptr);
  if (auto s = app->state()) shutdown_engine(*s->engine);
}

std::filesystem::path SetUpApp::dataDir() const {
  auto base = dir.path() / "app.tarvik.pelmar";
  return options.simulate == "1" ? base / "simulated" : base;
}

Config SetUpApp::config() const { return current_settings(engine()); }

std::vector<std::string> SetUpApp::messages() const {
  std::vector<std::string> out;
  for (const auto& e : engine().log().entries()) out.push_back(e.message);
  return out;
}

bool SetUpApp::wait_for_log(const std::string& message) const {
  return eventually([&] {
    auto m = messages();
    return std::find(m.begin(), m.end(), message) != m.end();
  });
}

nlohmann::json SetUpApp::snapshot(std::optional<uint32_t> open) const {
  nlohmann::json args = nlohmann::json::object();
  if (open) args["openDevice"] = *open;
  return call_ok(app, "snapshot", args);
}

std::shared_ptr<Engine> bare_engine(EngineData data, std::shared_ptr<Clock> clock) {
  auto logger = std::make_unique<Logger>(std::nullopt, clock);
  if (!data.dataDir.empty()) {
    return std::make_shared<Engine>(std::move(data), std::move(logger), nullptr, HttpAgent{}, clock);
  }
  // The engine saves its stores when it goes: into a folder of its own, not the current one.
  auto dir = std::make_shared<TempDir>();
  data.dataDir = dir->path();
  return std::shared_ptr<Engine>(new Engine(std::move(data), std::move(logger), nullptr, HttpAgent{}, clock),
                                 [dir](Engine* engine) mutable {
                                   // The order matters: the engine saves into the folder while it
                                   // is destroyed, and only then is the folder removed.
                                   delete engine;
                                   dir.reset();
                                 });
}

bool in_order(const std::vector<std::string>& hay, const std::vector<std::string>& needles) {
  // Each search starts behind the last match, so a repeated needle needs its own entry: {a, b, a}
  // contains {a, a} but not {b, b}. No needles at all count as in order.
  auto it = hay.begin();
  for (const auto& n : needles) {
    it = std::find(it, hay.end(), n);
    if (it == hay.end()) return false;
    ++it;
  }
  return true;
}

}  // namespace pelmar::testing
