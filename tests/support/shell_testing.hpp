// Hooks for the window tests: they run from a test thread while the shell's loop runs on the
// GTK thread, and wait (with a deadline) for the GTK thread to answer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "core/base/result.hpp"
#include "shell/shell.hpp"

namespace pelmar::shell::testing {

// Runs `fn` on the GTK thread and waits for it.
Status run_on_gtk(Shell& shell, std::function<void()> fn, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs `body` as the body of an async function in the page and answers with its result as
// JSON text (JSON.stringify of the value), or the error's text.
Result<std::string> evaluate(Shell& shell, const std::string& body,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Asks the view to load the URI; the navigation policy still applies.
Status load_uri(Shell& shell, const std::string& uri);

// Shows `html` in the view as if it came from `base_uri`, past the navigation lock: how a page of
// another origin would look to the bridge. Waits until the load finished.
Status show_foreign_page(Shell& shell, const std::string& html, const std::string& base_uri,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Puts `launcher` in place of the desktop's default handler for addresses (none: the desktop's).
void set_uri_launcher(Shell& shell, std::function<Status(const std::string& uri)> launcher);

// The view's current address.
std::string current_uri(Shell& shell);

// The bytes, media type and response headers of the view's main resource (after a load).
struct MainResource {
  std::string uri;
  std::string media_type;
  std::string body;
  std::map<std::string, std::string> headers;
};
Result<MainResource> main_resource(Shell& shell, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Loads the URI and waits until the load finished (or failed).
Status load_and_wait(Shell& shell, const std::string& uri, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The X11 window id of the main window (0 when none).
unsigned long x11_window(Shell& shell);

struct WindowState {
  bool maximized = false, minimized = false, above = false;
  int maximized_seen = 0;        // times the window was reported maximized
  int refused_navigations = 0;   // navigations and new windows refused so far
  int width = 0, height = 0;     // the window's current size
};
WindowState window_state(Shell& shell);

// Asks the window for a new size.
Status resize(Shell& shell, int width, int height);

// The text on the clipboard (empty when none).
std::string clipboard_text(Shell& shell);

// Saves a PNG of the window's contents.
Status screenshot(Shell& shell, const std::string& path);

}  // namespace pelmar::shell::testing
