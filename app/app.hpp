// The application handle: what command bodies, set-up and the application's threads need of
// the program around them. The desktop shell and pelmar-cli each supply the two interfaces
// (events to the page, desktop operations); the dispatcher and the commands know nothing else
// of windows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "shell/theme.hpp"

namespace pelmar {

struct AppState;
class TaskPool;

// Sends an event to every window of the application. Callable from any thread; it hands the
// event over and returns without waiting for the page.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // `payload_json` is JSON text ("null" for no payload).
  virtual Status emit(const std::string& event, const std::string& payload_json) = 0;
};

// The window theme a theme setting names: "light", "system", and dark for anything else. The
// one place this side of the page that reads the setting.
shell::Theme window_theme(std::string_view setting);
// The setting that names the theme: "light", "dark" or "system".
std::string_view theme_setting(shell::Theme theme);

// The window labelled "main" with its web view.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_theme(shell::Theme theme) = 0;
};

// A downloaded update waiting to be installed: the release as the updater describes it and the
// package bytes.
struct PendingUpdate {
  std::string version;
  std::string signature;
  std::vector<uint8_t> bytes;
};

// The desktop around the page: the main window, the clipboard, the browser and the restart.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The main window, or none when there is no such window. Asked afresh on every call.
  virtual std::shared_ptr<MainWindow> main_window() = 0;
  virtual Status copy_text(const std::string& text) = 0;
  // Opens the address with the system's default handler.
  virtual Status open_url(const std::string& url) = 0;
  // Ends the event loop and, once the exit handler has run and the single-instance name is
  // released, runs this program's file anew in the same process (the path resolved at start). Returns at once; callable from any thread.
  virtual void restart() = 0;
};

class App {
 public:
  App(std::shared_ptr<EventEmitter> events, std::shared_ptr<Desktop> desktop);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Emit errors are for the caller to ignore.
  Status emit(const std::string& event, const std::string& payload_json) const;
  const std::shared_ptr<EventEmitter>& events() const { return events_; }
  Desktop& desktop() const { return *desktop_; }
  const std::shared_ptr<Desktop>& desktop_ptr() const { return desktop_; }
  // The package version the build carries ("0.1.0").
  const std::string& version() const { return version_; }

  // The managed state: none until set-up has placed it.
  std::shared_ptr<AppState> state() const;
  // Places the state once; a second value is refused (false) and released.
  bool manage(std::shared_ptr<AppState> state);

  // The asynchronous runtime, created on first use.
  TaskPool& runtime();

 private:
  std::shared_ptr<EventEmitter> events_;
  std::shared_ptr<Desktop> desktop_;
  std::string version_;
  mutable std::mutex state_mu_;
  std::shared_ptr<AppState> state_;
  std::mutex runtime_mu_;
  std::unique_ptr<TaskPool> runtime_;
};

}  // namespace pelmar
