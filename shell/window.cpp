// The window: creating it with its web view, the view's load and crash handlers, the window's
// events, the handle the application holds, and what the desktop does for it (the clipboard, the
// default handler for addresses).
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/shell_impl.hpp"

// Xlib defines Status as a macro.
#ifdef Status
#undef Status
#endif

namespace pelmar::shell {

// ---- the window handle ------------------------------------------------------------------------

namespace {

// Holds the shell weakly, so a handle kept by the application does not prolong the shell's life.
// Once the window is destroyed, requests through the handle fail with kWindowGone.
class MainWindowHandle final : public Window {
 public:
  MainWindowHandle(std::weak_ptr<Shell::Impl> impl, std::string label) : impl_(std::move(impl)), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  Status set_keep_above(bool on) override {
    return act([on](Shell::Impl& s) { gtk_window_set_keep_above(s.window, on); });
  }
  Status set_theme(Theme theme) override {
    // The theme must be stored before apply_theme, which reads it to choose between light and
    // dark.
    return act([theme](Shell::Impl& s) {
      s.theme = theme;
      s.apply_theme();
    });
  }
  // Reads the atomic that on_window_state keeps up to date, so it can answer on the calling thread
  // without a trip through the GTK loop.
  Result<bool> is_maximized() override {
    auto s = impl_.lock();
    if (!s || !s->window_alive.load()) return fail(kWindowGone);
    return s->maximized.load();
  }
  Status unmaximize() override {
    return act([](Shell::Impl& s) { gtk_window_unmaximize(s.window); });
  }
  Status unminimize() override {
    return act([](Shell::Impl& s) { gtk_window_deiconify(s.window); });
  }
  Status show() override {
    return act([](Shell::Impl& s) { gtk_widget_show(GTK_WIDGET(s.window)); });
  }
  Status focus() override {
    return act([](Shell::Impl& s) { gtk_window_present_with_time(s.window, GDK_CURRENT_TIME); });
  }

 private:
  static constexpr const char* kWindowGone = "the window is gone";

  // On the GTK thread fn has run when this returns. From another thread it is only queued, so
  // success there means that the window was alive when asked, not that the change has been made.
  Status act(std::function<void(Shell::Impl&)> fn) {
    auto s = impl_.lock();
    if (!s || !s->window_alive.load()) return fail(kWindowGone);
    if (s->on_gtk_thread()) {
      // window is touched on the GTK thread only, which is why the check above, made on whichever
      // thread calls, uses the atomic window_alive instead.
      if (!s->window) return fail(kWindowGone);
      fn(*s);
      return {};
    }
    // The closure holds the shell strongly until it has run. The window may be destroyed between
    // queueing and running, so it is checked again there.
    s->post([s, fn = std::move(fn)] {
      if (s->window) fn(*s);
    });
    return {};
  }

  std::weak_ptr<Shell::Impl> impl_;
  std::string label_;
};

}  // namespace

namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    ++impl->page_load;  // answers for the previous page are dropped
    // At the commit the view's address is already that of the new document, so the flag and the
    // raised page_load change together for the new page.
    impl->committed_on_origin = is_own_origin(webkit_web_view_get_uri(view));
  }
  if (event == WEBKIT_LOAD_FINISHED) ++impl->loads_finished;
}

// A failed load shows no error page in place of the app's page: the page stays as it was.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  ++static_cast<Shell::Impl*>(data)->loads_finished;
  return TRUE;
}

// TRUE marks the certificate error as handled, so WebKit does not go on to emit load-failed for
// it.
gboolean on_tls_failed(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer) { return TRUE; }

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // A crashed web process is replaced by loading the page again; during shutdown its end is
  // expected and must not start a new load.
  if (!impl->quitting.load()) webkit_web_view_reload(view);
}

// ---- window ------------------------------------------------------------------------------------

void send_window_event(Shell::Impl* impl, WindowEvent e) {
  if (!impl->handlers.window_event || !impl->window) return;
  // main_window gives null until create_window sets window_alive, so events that come before that
  // are dropped.
  auto handle = impl->owner->main_window();
  if (handle) impl->handlers.window_event(*impl->owner, *handle, e);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // GTK reports moves and resizes through the same event, told apart here by the last size.
  // Starting from 0 by 0, a first event of 800 by 600 is Resized and a second of the same size is
  // Moved. When size and position change together, only Resized is sent.
  if (ev->width != impl->last_width || ev->height != impl->last_height) {
    impl->last_width = ev->width;
    impl->last_height = ev->height;
    send_window_event(impl, WindowEvent::Resized);
  } else {
    send_window_event(impl, WindowEvent::Moved);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const GdkWindowState st = ev->new_window_state;
  // The flags are stored before the events below go out, so a handler that calls is_maximized gets
  // the new state.
  impl->maximized = (st & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // Counts the state events that arrive while maximized, not the changes to it: a focus change in
  // a maximized window raises it too.
  if (impl->maximized.load()) ++impl->maximized_seen;
  impl->minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
  impl->above = (st & GDK_WINDOW_STATE_ABOVE) != 0;
  // changed_mask holds only what differs from before, so this fires both on entering and on
  // leaving the maximized state.
  if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) send_window_event(impl, WindowEvent::Resized);
  if (ev->changed_mask & GDK_WINDOW_STATE_FOCUSED) {
    send_window_event(impl, (st & GDK_WINDOW_STATE_FOCUSED) ? WindowEvent::Focused : WindowEvent::Unfocused);
  }
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // Sent while the window still exists, so the handler gets a working handle. It cannot hold the
  // window back, because FALSE is returned whatever it does.
  send_window_event(impl, WindowEvent::CloseRequested);
  impl->quitting = true;
  return FALSE;  // the window is destroyed and the loop ends with it
}

// Reached however the window is destroyed, also without a delete-event, so quitting is set here as
// well. Clearing window and view turns work still queued by act into a no-op.
void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  impl->quitting = true;
  impl->window_alive = false;
  impl->window = nullptr;
  impl->view = nullptr;
}

std::string css_color(const Rgba& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.3f)", c.r, c.g, c.b, c.a / 255.0);
  return buf;
}

}  // namespace

void Shell::Impl::create_window() {
  const WindowConfig& wc = context.window;
  window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry g{};
    g.min_width = wc.min_width;
    g.min_height = wc.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (context.icon.rgba && context.icon.width > 0 && context.icon.height > 0) {
    // The pixbuf does not copy the pixels and is given no function to free them, so the icon data
    // must outlive the icon. Rows are packed at four bytes a pixel: 32 pixels make a stride of
    // 128.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, context.icon.width,
                                               context.icon.height, context.icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  if (wc.background) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + css_color(*wc.background) + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    // A provider added to one style context styles that widget alone, not its children; the web
    // view therefore gets its own background colour below.
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  // The page keeps nothing between runs (no storage, no cache, no cookies): an ephemeral context
  // leaves no web-view folders on disk, beside or outside the program's own data folder.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  // Done before a view exists, so the app's origin can be served from the first load on.
  serve_origin(web);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Injected in the order given, into the top frame only and before the page's own scripts run.
  for (const std::string& script : context.page_scripts) {
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  connect_bridge(ucm);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is a few tables and forms: compositing it (in software where there is no GPU) cost
  // a fifth of a core while idle, drawing it directly a fortieth.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_to_stdout);

  // The context and the content manager can be set only while the view is constructed, hence
  // g_object_new with properties.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                      "settings", settings, nullptr));
  // The view holds its own references by now, so the ones from creation are dropped.
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(web);
  if (wc.background) {
    // GDK takes each channel from 0 to 1: a byte of 51 becomes 0.2.
    GdkRGBA c{wc.background->r / 255.0, wc.background->g / 255.0, wc.background->b / 255.0,
              wc.background->a / 255.0};
    webkit_web_view_set_background_color(view, &c);
  }
  // Put in place before create_window shows the view or returns to a caller that could load a
  // page.
  lock_navigation();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Set after the handlers are connected and before the window is shown, so events raised by
  // showing it already find a handle.
  window_alive = true;
  gtk_widget_show_all(GTK_WIDGET(window));
}

std::shared_ptr<Window> Shell::main_window() {
  if (!impl_->window_alive.load()) return nullptr;
  return std::make_shared<MainWindowHandle>(impl_, impl_->context.window.label);
}

Status Shell::copy_text(const std::string& text) {
  auto impl = impl_;
  // May run later on the GTK thread, so it keeps its own copy of the text and a strong hold on the
  // shell.
  auto put = [impl, text] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    // Asks the desktop's clipboard manager to keep the text after the program has ended.
    gtk_clipboard_store(cb);
  };
  // With the loop over, queued work would have nothing to run it, so the call fails at once.
  // Success otherwise means queued or done.
  if (impl->loop_ended.load()) return fail("The native clipboard is not accessible due to being held by another party.");
  impl->post(put);
  return {};
}

Status Shell::open_uri(const std::string& uri) { return impl_->launch_uri(uri); }

Status Shell::Impl::launch_uri(const std::string& uri) {
  // The launcher is copied under the lock and called outside it, so a slow one does not block a
  // thread that wants to replace it.
  UriLauncher fn;
  {
    std::lock_guard lock(launcher_mu);
    fn = launcher;
  }
  if (fn) return fn(uri);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "no application opens this address";
    if (err) g_error_free(err);
    return fail(text);
  }
  return {};
}

}  // namespace pelmar::shell
