// The shell's life: running work on the GTK thread, activation (the window, set-up, then the
// page), a second launch handed over, Unix signals, the run loop, and the restart after it.
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "shell/shell_impl.hpp"

// Xlib defines Status as a macro.
#ifdef Status
#undef Status
#endif

namespace pelmar::shell {

// ---- running things on the GTK thread ----------------------------------------------------------

namespace {

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  p->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

void Shell::Impl::post(std::function<void()> fn) {
  if (on_gtk_thread()) {
    fn();
    return;
  }
  // Never run inline on another thread: after the loop has ended nobody dispatches the source
  // and the work is dropped.
  post_later(std::move(fn));
}

void Shell::Impl::post_later(std::function<void()> fn) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_posted, new Posted{std::move(fn)}, free_posted);
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

bool Shell::Impl::on_gtk_thread() const {
  std::lock_guard lock(thread_mu);
  return gtk_thread_set && std::this_thread::get_id() == gtk_thread;
}

bool Shell::Impl::page_on_origin() const { return view && committed_on_origin; }

void Shell::Impl::begin_quit() {
  quitting = true;
  if (window) gtk_widget_destroy(GTK_WIDGET(window));
  if (app) g_application_quit(G_APPLICATION(app));
}

namespace {

void on_activate(GtkApplication*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->activated) {
    // A second launch handed over to us.
    if (impl->handlers.second_instance && !impl->quitting.load()) impl->handlers.second_instance(*impl->owner);
    return;
  }
  impl->activated = true;
  impl->create_window();
  impl->apply_theme();
  if (impl->handlers.setup) {
    Status r = fail("set-up ended abnormally");
    try {
      r = impl->handlers.setup(*impl->owner);
    } catch (const std::exception& e) {
      r = fail(e.what());
    } catch (...) {
    }
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().c_str());
      impl->setup_failed = true;
      impl->begin_quit();
      return;
    }
  }
  impl->setup_done = true;
  // The page comes only now, so its first calls find the application set up.
  if (impl->view) {
    webkit_web_view_load_uri(impl->view, (std::string(kOrigin) + "/" + impl->context.window.url).c_str());
  }
  if (impl->handlers.run_event) impl->handlers.run_event(*impl->owner, RunEvent::Ready);
}

gboolean on_signal(gpointer data) {
  static_cast<Shell::Impl*>(data)->begin_quit();
  return G_SOURCE_CONTINUE;
}

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// ---- Shell ------------------------------------------------------------------------------------

Shell::Shell(Context context, Handlers handlers) : impl_(std::make_shared<Impl>()) {
  impl_->context = std::move(context);
  impl_->handlers = std::move(handlers);
  impl_->owner = this;
  impl_->self = impl_;
}

Shell::~Shell() { impl_->owner = nullptr; }

void Shell::set_handlers(Handlers handlers) { impl_->handlers = std::move(handlers); }

const Context& Shell::context() const { return impl_->context; }
bool Shell::on_gtk_thread() const { return impl_->on_gtk_thread(); }

void Shell::exit() {
  auto impl = impl_;
  impl->quitting = true;
  impl->post([impl] { impl->begin_quit(); });
}

void Shell::restart() {
  impl_->restart_requested = true;
  exit();
}

int Shell::run(int argc, char** argv) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.thread_mu);
    s.gtk_thread = std::this_thread::get_id();
    s.gtk_thread_set = true;
  }
  // Taken now: once an update has replaced the program's file, /proc/self/exe no longer names it.
  const std::string self_path = self_exe();
  std::vector<std::string> self_args(argv, argv + argc);

  s.app = gtk_application_new(s.context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), &s);
  const guint sigs[] = {
      g_unix_signal_add(SIGTERM, on_signal, &s),
      g_unix_signal_add(SIGINT, on_signal, &s),
      g_unix_signal_add(SIGHUP, on_signal, &s),
  };
  gtk_init(nullptr, nullptr);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    s.initial_prefer_dark = dark;
  }
  s.watch_portal(impl_);
  char* args[] = {argc > 0 ? argv[0] : const_cast<char*>("pelmar"), nullptr};
  int status = g_application_run(G_APPLICATION(s.app), 1, args);
  s.quitting = true;
  s.loop_ended = true;
  for (guint id : sigs) g_source_remove(id);
  if (s.portal) {
    g_object_unref(s.portal);
    s.portal = nullptr;
  }
  if (s.setup_failed) status = 1;
  if (s.setup_done && s.handlers.run_event) s.handlers.run_event(*this, RunEvent::Exit);

  if (s.restart_requested.load() && s.setup_done) {
    // Let the single-instance name go before the new process asks for it. An application that
    // has already unregistered gave the name back itself.
    GDBusConnection* bus = g_application_get_is_registered(G_APPLICATION(s.app))
                               ? g_application_get_dbus_connection(G_APPLICATION(s.app))
                               : nullptr;
    if (bus) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", s.context.identifier.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (!self_path.empty()) {
      std::vector<char*> av;
      for (auto& a : self_args) av.push_back(a.data());
      av.push_back(nullptr);
      execv(self_path.c_str(), av.data());
      std::fprintf(stderr, "could not start %s again: %s\n", self_path.c_str(), std::strerror(errno));
    }
  }
  return status;
}

}  // namespace pelmar::shell
