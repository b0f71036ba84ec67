// Test doubles and a fixture for the application layer: an event recorder, a desktop with an
// optional main window, a paced clock, and a set-up application in a temporary data folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/setup.hpp"
#include "core/base/clock.hpp"
#include "core/engine/engine.hpp"
#include "support/eventually.hpp"

namespace pelmar::testing {

inline constexpr std::chrono::seconds kWaitCap{30};

using test_support::eventually;

struct Emitted {
  std::string name;
  std::string payload;
};

class RecordingEmitter final : public EventEmitter {
 public:
  Status emit(const std::string& event, const std::string& payload_json) override;
  std::vector<Emitted> events() const;
  std::vector<Emitted> named(const std::string& name) const;
  size_t count(const std::string& name) const;
  void clear();
  // Emits fail with this text from now on.
  void fail_with(std::optional<std::string> text);

 private:
  mutable std::mutex mu_;
  std::vector<Emitted> events_;
  std::optional<std::string> fail_;
};

class FakeWindow final : public MainWindow {
 public:
  Status set_always_on_top(bool on) override;
  Status set_theme(shell::Theme theme) override;

  std::mutex mu;
  std::vector<bool> onTop;
  std::vector<shell::Theme> themes;
  std::optional<std::string> error;  // every request fails with this
};

class FakeDesktop final : public Desktop {
 public:
  std::shared_ptr<MainWindow> main_window() override { return window; }
  Status copy_text(const std::string& text) override;
  Status open_url(const std::string& url) override;
  void restart() override { restarts.fetch_add(1); }

  std::shared_ptr<FakeWindow> window;  // none: there is no main window
  std::mutex mu;
  std::vector<std::string> copied;
  std::vector<std::string> opened;
  std::optional<std::string> clipboardError;
  std::optional<std::string> openerError;
  std::atomic<int> restarts{0};
};

// Time for the engine that runs twenty times faster than real time, the same for every thread:
// a modem's guard time or a poll window passes in a twentieth of its length. A hook sees every
// sleep before it starts. The link's reader thread works in real time, and on a loaded machine
// it can wait for a CPU longer than a paced reply time-out lasts (150 ms of real time for the
// modem's 3 s): so each sleep first waits, at most kWaitCap, until `caught_up` holds, which
// SetUpApp sets to "the link has handed on every answer of the simulated modem". An answer
// queued before a sleep is then in the link when the sleep ends, however late the reader ran.
class PacedClock final : public Clock {
 public:
  static constexpr int64_t kScale = 20;
  explicit PacedClock(int64_t start_us = 1'750'000'000'000'000);
  int64_t now_us() const override;
  void sleep_for(std::chrono::milliseconds d) override;
  void on_sleep(std::function<void(std::chrono::milliseconds)> hook);
  void wait_before_sleeping_for(std::function<bool()> caught_up);

 private:
  const int64_t start_us_;
  const std::chrono::steady_clock::time_point origin_;
  std::mutex hook_mu_;
  std::shared_ptr<std::function<void(std::chrono::milliseconds)>> hook_;
  std::shared_ptr<std::function<bool()>> caught_up_;
};

// A unique empty folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Calls a command and waits for its one answer.
Result<std::string> call(const std::shared_ptr<App>& app, const std::string& name,
                         const nlohmann::json& args = nlohmann::json::object());
// The answer parsed as JSON; the test fails on an error answer.
nlohmann::json call_ok(const std::shared_ptr<App>& app, const std::string& name,
                       const nlohmann::json& args = nlohmann::json::object());
// The error text of a call that must fail.
std::string call_err(const std::shared_ptr<App>& app, const std::string& name,
                     const nlohmann::json& args = nlohmann::json::object());

// An application after set-up, in its own data folder.
struct SetUpApp {
  explicit SetUpApp(bool simulate = true, std::shared_ptr<FakeWindow> window = nullptr,
                    const std::function<void(const std::filesystem::path& dataDir)>& prepare = nullptr);
  ~SetUpApp();

  std::shared_ptr<AppState> state() const { return app->state(); }
  Engine& engine() const { return *app->state()->engine; }
  std::filesystem::path dataDir() const;
  Config config() const;
  // The log messages in the in-memory ring, oldest first.
  std::vector<std::string> messages() const;
  // Waits until a log line equal to the text exists.
  bool wait_for_log(const std::string& message) const;
  nlohmann::json snapshot(std::optional<uint32_t> open = std::nullopt) const;

  TempDir dir;
  std::shared_ptr<PacedClock> clock = std::make_shared<PacedClock>();
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<App> app;
  SetupOptions options;
  Status setupResult;
};

// An engine over the given data, without threads (for the snapshot). One given no data folder
// gets a temporary one, removed after the engine.
std::shared_ptr<Engine> bare_engine(EngineData data, std::shared_ptr<Clock> clock);

// Whether `needles` occur in `hay` in this order (other entries may lie between).
bool in_order(const std::vector<std::string>& hay, const std::vector<std::string>& needles);

}  // namespace pelmar::testing
