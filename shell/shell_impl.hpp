// The shell's inner state, shared by the window (window.cpp), the bridge (bridge.cpp), the life
// cycle (lifecycle.cpp) and the window tests' hooks. Members without a lock are touched on the
// GTK thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace pelmar::shell {

inline constexpr const char* kShellVersion = "0.1.0";

// pelmar://localhost with no port or user: the only address the view may show.
bool is_own_origin(const char* uri);

// Whether the link-click handler may hand this address to the desktop: http, https, mailto or tel.
bool is_openable_link(const std::string& uri);

// Hands an address to the desktop's default handler; tests put their own in its place.
using UriLauncher = std::function<Result<void>(const std::string& uri)>;

struct Shell::Impl {
  Context context;
  Handlers handlers;
  Shell* owner = nullptr;
  std::weak_ptr<Impl> self;

  mutable std::mutex thread_mu;
  std::thread::id gtk_thread;
  bool gtk_thread_set = false;

  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GDBusProxy* portal = nullptr;
  bool activated = false;
  bool setup_done = false;
  bool setup_failed = false;  // the program then exits with status 1
  bool console_to_stdout = false;
  uint64_t page_load = 0;
  bool committed_on_origin = false;  // the document shown came from the app's own origin
  std::atomic<uint64_t> loads_finished{0};
  int last_width = 0, last_height = 0;

  std::atomic<bool> window_alive{false};
  std::atomic<bool> maximized{false};
  std::atomic<bool> minimized{false};
  std::atomic<bool> above{false};
  std::atomic<int> maximized_seen{0};
  std::atomic<int> refused_navigations{0};
  std::atomic<bool> quitting{false};
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> restart_requested{false};

  Theme theme = Theme::System;
  int portal_scheme = 0;
  bool initial_prefer_dark = false;

  std::mutex launcher_mu;
  UriLauncher launcher;  // none: the desktop's default handler
  // Result<void> rather than Status: where this is included, Xlib may have made Status a macro.
  Result<void> launch_uri(const std::string& uri);
  void open_link(Call& call);

  std::mutex events_mu;
  std::deque<std::pair<std::string, std::string>> events;
  bool drain_scheduled = false;

  // Runs fn on the GTK thread: at once when called there, else queued to the loop.
  void post(std::function<void()> fn);
  // Runs fn on the GTK thread from the loop, even when called there.
  void post_later(std::function<void()> fn);
  bool on_gtk_thread() const;
  bool page_on_origin() const;
  void apply_theme();
  void watch_portal(const std::shared_ptr<Impl>& self);
  void queue_event(std::string event, std::string payload);
  void drain_events();
  void plugin_call(Call& call);
  void create_window();
  // Lets the page's script messages reach plugin_call and the command handler.
  void connect_bridge(WebKitUserContentManager* ucm);
  void serve_origin(WebKitWebContext* web);
  void lock_navigation();
  void begin_quit();
};

}  // namespace pelmar::shell
