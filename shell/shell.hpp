// The desktop shell: one GtkApplication (single instance through its D-Bus name), one window
// with a WebKitWebView showing the embedded page from the app's own origin, the page's calls
// carried to the application and answered exactly once, and events queued from any thread and
// handed to the page on the GTK thread. Knows nothing of timers; no GTK types in this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/theme.hpp"

namespace pelmar::shell {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // path within the app's origin
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool maximizable = true;  // false: the application restores a maximized window
  std::optional<Rgba> background;
};

// 8-bit RGBA pixels, rows top to bottom; referred to, not copied.
struct Icon {
  const unsigned char* rgba = nullptr;
  int width = 0, height = 0;
};

struct Context {
  std::string identifier;  // reverse-domain; also the single-instance D-Bus name
  std::string product_name;
  std::string version;
  WindowConfig window;
  std::string csp;
  const AssetSet* assets = nullptr;
  Icon icon;
  AllowList permissions;
  std::vector<std::string> page_scripts;  // added to every page at document start, in order
};

// The app's own origin; navigation never leaves it.
inline constexpr const char* kScheme = "pelmar";
inline constexpr const char* kOrigin = "pelmar://localhost";

enum class WindowEvent { Resized, Moved, Focused, Unfocused, CloseRequested };
enum class RunEvent { Ready, Exit };

// Answers one page call exactly once, from any thread. The answer is carried out on the GTK
// thread; an answer that comes after the quit began, or after the page is gone, is dropped.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(std::string json);
  void reject(std::string text);
  void answer(Result<std::string> result) {
    if (result) resolve(std::move(*result));
    else reject(std::move(result.error()));
  }

 private:
  std::shared_ptr<State> state_;
};

struct Call {
  std::string name;
  std::string args_json;  // a JSON object
  std::string window_label;
  Responder responder;
};

// The main window. Requests from the GTK thread act at once and report failures; requests
// from other threads are queued to the GTK thread and report success.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status set_keep_above(bool on) = 0;
  virtual Status set_theme(Theme theme) = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Status unmaximize() = 0;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status focus() = 0;
};

class Shell;

struct Handlers {
  // Runs once on the GTK thread when the loop is ready, after the window exists and before the
  // page is loaded. An error ends the program.
  std::function<Status(Shell&)> setup;
  // An application command (not "plugin:"). Returns whether the name is known; the shell
  // answers unknown names with "Command {} not found".
  std::function<bool(Shell&, Call&)> command;
  std::function<void(Shell&, Window&, WindowEvent)> window_event;
  // A second launch of the program handed over to this one.
  std::function<void(Shell&)> second_instance;
  // Ready after set-up; Exit once, after the event loop has ended.
  std::function<void(Shell&, RunEvent)> run_event;
};

class Shell {
 public:
  Shell(Context context, Handlers handlers);
  ~Shell();
  // Before run() only.
  void set_handlers(Handlers handlers);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop on the calling thread (which becomes the GTK thread) and returns the
  // exit status. A second launch hands over to the running instance and returns 0. When a
  // restart was requested, the program's own file is started again in place of this process.
  int run(int argc, char** argv);

  // Queues the event for the page; any thread. `payload_json` is JSON text.
  void emit(const std::string& event, const std::string& payload_json);
  // The main window, or none once it is gone.
  std::shared_ptr<Window> main_window();
  Status copy_text(const std::string& text);
  Status open_uri(const std::string& uri);
  // Ends the event loop through the same path as closing the window; any thread.
  void exit();
  // exit(), then, after the exit event and once the single-instance name is released, starts
  // the program anew with the same arguments.
  void restart();
  const Context& context() const;
  bool on_gtk_thread() const;

  struct Impl;
  std::shared_ptr<Impl> impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// "Command {} not found"
std::string unknown_command_text(const std::string& name);

}  // namespace pelmar::shell
