/*
 * Runs one GTK window with a web view and carries traffic both ways between its page and the
 * application. A page message arrives in on_script_message, becomes a Call with a Responder, and
 * goes to open_link, plugin_call or the application's command handler; the answer returns to the
 * page on the GTK thread. Events go through queue_event, which collects them under a mutex for
 * drain_events to hand over in batches. The window and view pointers belong to the GTK thread,
 * while atomics such as quitting, loop_ended and window_alive tell other threads whether work
 * still makes sense. run records the GTK thread, and activation then builds the window, runs
 * set-up and only afterwards loads the page.
 */
#include "shell/shell.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/json_text.hpp"
#include "shell/page_scripts.hpp"
#include "shell/shell_impl.hpp"

// Xlib defines Status as a macro.
#ifdef Status
#undef Status
#endif

namespace pelmar::shell {

using nlohmann::json;

std::string unknown_command_text(const std::string& name) { return "Command " + name + " not found"; }

// ---- running things on the GTK thread ----------------------------------------------------------

namespace {

// Heap box that carries a closure through GLib's single gpointer. The source owns it and gives it
// back through free_posted.
struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  p->fn();
  // One-shot: removing the source also makes GLib call free_posted.
  return G_SOURCE_REMOVE;
}

// As the source's destroy notifier this also runs when the source is dropped undispatched, so
// whatever the closure captured is released either way.
void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

// On the GTK thread the work is finished when this returns, so it can change window state under
// the caller. From any other thread it returns before the work has necessarily run.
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
  // Idle sources start at a lower priority than ordinary events. Raising this one keeps posted
  // work from waiting until the loop has nothing else to do.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_posted, new Posted{std::move(fn)}, free_posted);
  g_source_attach(src, g_main_context_default());
  // The context took its own reference when the source was attached, so this drops only ours.
  g_source_unref(src);
}

// Answers false until run() has recorded its thread, so anything posted earlier is queued even if
// it comes from the thread that will later run the loop. The lock keeps the id and its flag
// consistent as a pair.
bool Shell::Impl::on_gtk_thread() const {
  std::lock_guard lock(thread_mu);
  return gtk_thread_set && std::this_thread::get_id() == gtk_thread;
}

// Needs both parts: view becomes null when the window is destroyed, and committed_on_origin
// describes the last committed page load.
bool Shell::Impl::page_on_origin() const { return view && committed_on_origin; }

// ---- answers ----------------------------------------------------------------------------------

struct Responder::State {
  // Weak, so an answer the application holds for a long time does not keep the shell's state
  // alive.
  std::weak_ptr<Shell::Impl> shell;
  WebKitScriptMessageReply* reply = nullptr;  // referenced; released on the GTK thread
  JSCContext* context = nullptr;
  uint64_t page = 0;  // the page load the call came from
  // Shared by all copies of a Responder, so one answer settles them all.
  std::atomic<bool> answered{false};

  ~State() {
    // Released on the GTK thread, where it was taken; once the loop is gone it is left to the
    // process.
    if (!reply) return;
    auto impl = shell.lock();
    if (!impl || impl->loop_ended.load()) return;
    // The pointers are copied out because this State is gone by the time a queued closure runs.
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    impl->post([r, c] {
      webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
    });
  }
};

namespace {

// The closure holds the State, which keeps the reply and context referenced until it has run. The
// checks sit inside it because the page can change while it waits: a call made when page_load was
// 3 gets no answer once a navigation has made it 4.
void deliver_answer(const std::shared_ptr<Responder::State>& s, std::string text) {
  auto impl = s->shell.lock();
  if (!impl) return;
  impl->post([s, impl, text = std::move(text)] {
    if (impl->quitting.load() || impl->loop_ended.load() || !impl->view || impl->page_load != s->page) return;
    JSCValue* v = jsc_value_new_string(s->context, text.c_str());
    webkit_script_message_reply_return_value(s->reply, v);
    g_object_unref(v);
  });
}

}  // namespace

void Responder::resolve(std::string json_text) {
  // exchange returns the old value, so when two threads answer at once only the first sees false
  // and goes on. The text sent begins with 1 for success: resolving with null sends 1null.
  if (!state_ || state_->answered.exchange(true)) return;
  deliver_answer(state_, "1" + json_text);
}

// Shares the flag with resolve, so whichever comes first wins. The text is sent as it is, not as
// JSON, behind a leading 0.
void Responder::reject(std::string text) {
  if (!state_ || state_->answered.exchange(true)) return;
  deliver_answer(state_, "0" + text);
}

// ---- the window handle ------------------------------------------------------------------------

namespace {

// Holds the shell's state weakly, so a handle may outlive the window; its operations then report
// that the window is gone.
class MainWindowHandle final : public Window {
 public:
  MainWindowHandle(std::weak_ptr<Shell::Impl> impl, std::string label) : impl_(std::move(impl)), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  Status set_keep_above(bool on) override {
    return act([on](Shell::Impl& s) { gtk_window_set_keep_above(s.window, on); });
  }
  Status set_theme(Theme theme) override {
    return act([theme](Shell::Impl& s) {
      s.theme = theme;
      s.apply_theme();
    });
  }
  Result<bool> is_maximized() override {
    auto s = impl_.lock();
    if (!s || !s->window_alive.load()) return fail(kWindowGone);
    // Reads the value last recorded by on_window_state, so any thread may ask without touching
    // GTK.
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

  // window_alive is the test that works on any thread; the window pointer itself is only looked at
  // on the GTK thread.
  Status act(std::function<void(Shell::Impl&)> fn) {
    auto s = impl_.lock();
    if (!s || !s->window_alive.load()) return fail(kWindowGone);
    if (s->on_gtk_thread()) {
      if (!s->window) return fail(kWindowGone);
      fn(*s);
      return {};
    }
    // The window may be destroyed between queueing and running, so the pointer is tested again.
    // Success has already been reported by then, so the request is dropped silently.
    s->post([s, fn = std::move(fn)] {
      if (s->window) fn(*s);
    });
    return {};
  }

  std::weak_ptr<Shell::Impl> impl_;
  std::string label_;
};

}  // namespace


// ---- events ------------------------------------------------------------------------------------

void Shell::Impl::queue_event(std::string event, std::string payload) {
  if (quitting.load() || loop_ended.load()) return;
  bool schedule = false;
  {
    std::lock_guard lock(events_mu);
    events.emplace_back(std::move(event), std::move(payload));
    // One scheduled drain serves everything queued before it runs. Of three events emitted in a
    // row, the first schedules and the other two only join the queue; all three go out in order.
    if (!drain_scheduled) {
      drain_scheduled = true;
      schedule = true;
    }
  }
  if (!schedule) return;
  // Always through the loop, even when emitted on the GTK thread itself (a page call's
  // handler): the events are handed over after the call.
  post_later([weak = self] {
    // The waiting closure holds only a weak reference, so a pending drain does not prolong the
    // shell's life.
    if (auto s = weak.lock()) s->drain_events();
  });
}

void Shell::Impl::drain_events() {
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(events_mu);
    // Swapping keeps the lock short: emitters can queue more while this batch is delivered. The
    // flag is cleared under the same lock, so an event that misses this batch is sure to schedule
    // another drain.
    batch.swap(events);
    drain_scheduled = false;
  }
  // The batch has already left the queue, so events drained while no page of the app's own origin
  // is shown are discarded, not kept for a later page.
  if (quitting.load() || loop_ended.load() || !page_on_origin()) return;
  for (auto& [event, payload] : batch) {
    // Data goes in as arguments of a fixed function, never into its source text. GVariant
    // strings must be UTF-8: invalid bytes become U+FFFD.
    gchar* name = g_utf8_make_valid(event.data(), static_cast<gssize>(event.size()));
    gchar* data = g_utf8_make_valid(payload.data(), static_cast<gssize>(payload.size()));
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // g_variant_new_take_string takes ownership of the converted text, so neither string is freed
    // here.
    g_variant_dict_insert_value(&dict, "event", g_variant_new_take_string(name));
    g_variant_dict_insert_value(&dict, "payload", g_variant_new_take_string(data));
    webkit_web_view_call_async_javascript_function(view, kDeliverEventBody.data(),
                                                   static_cast<gssize>(kDeliverEventBody.size()),
                                                   g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }
}

// ---- the page's calls -------------------------------------------------------------------------

void Shell::Impl::plugin_call(Call& call) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object. It is
  // replaced by an empty object so that the lookups below are valid. The permission check has
  // already been made by on_script_message.
  json args = json::parse(call.args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  const std::string& n = call.name;
  // Goes through the JSON writer so that quotes and backslashes are escaped: a"b becomes "a\"b".
  auto str = [](const std::string& s) { return json(s).dump(); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  if (n == "plugin:event|listen") {
    // Only echoes the handler value back. Nothing is registered here, because drain_events sends
    // events without consulting a list of listeners.
    call.responder.resolve(args.contains("handler") ? args["handler"].dump() : "null");
  } else if (n == "plugin:event|unlisten") {
    call.responder.resolve("null");
  } else if (n == "plugin:event|emit" || n == "plugin:event|emit_to") {
    if (!args.contains("event") || !args["event"].is_string()) {
      // Names the command without its plugin prefix: plugin:event|emit_to is reported as emit_to.
      call.responder.reject("invalid args `event` for command `" + n.substr(n.find('|') + 1) + "`");
      return;
    }
    // Invalid UTF-8 is replaced instead of making dump throw, and a missing payload becomes null.
    // The event goes through the queue, so it reaches the page after this call has been answered.
    queue_event(args["event"].get<std::string>(),
                args.contains("payload") ? args["payload"].dump(-1, ' ', false, json::error_handler_t::replace) : "null");
    call.responder.resolve("null");
  } else if (n == "plugin:app|name") {
    call.responder.resolve(str(context.product_name));
  } else if (n == "plugin:app|version") {
    call.responder.resolve(str(context.version));
  } else if (n == "plugin:app|identifier") {
    call.responder.resolve(str(context.identifier));
  } else if (n == "plugin:app|shell_version") {
    call.responder.resolve(str(kShellVersion));
  } else if (n == "plugin:app|supports_multiple_windows") {
    call.responder.resolve("false");
  } else if (n == "plugin:window|title") {
    call.responder.resolve(str(window ? gtk_window_get_title(window) : ""));
  } else if (n == "plugin:window|is_maximized") {
    // This and the next two states come from what on_window_state last recorded, not from a fresh
    // query.
    call.responder.resolve(flag(maximized.load()));
  } else if (n == "plugin:window|is_minimized") {
    call.responder.resolve(flag(minimized.load()));
  } else if (n == "plugin:window|is_always_on_top") {
    call.responder.resolve(flag(above.load()));
  } else if (n == "plugin:window|is_visible") {
    call.responder.resolve(flag(window && gtk_widget_get_visible(GTK_WIDGET(window))));
  } else if (n == "plugin:window|is_focused") {
    call.responder.resolve(flag(window && gtk_window_is_active(window)));
  } else if (n == "plugin:window|inner_size" || n == "plugin:window|outer_size") {
    // Both sizes stay 0 when the window is gone.
    int w = 0, h = 0;
    if (window) gtk_window_get_size(window, &w, &h);
    call.responder.resolve(json{{"width", w}, {"height", h}}.dump());
  } else if (n == "plugin:window|theme") {
    // Reports the GTK setting in force, not the theme value stored in the shell's state.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    call.responder.resolve(str(dark ? "dark" : "light"));
  } else {
    call.responder.reject(unknown_command_text(n));
  }
}

// Parses the address instead of comparing prefixes, and ignores case in the scheme: HTTPS passes,
// file is refused, and a relative address fails to parse because it has no scheme.
bool is_openable_link(const std::string& uri) {
  GUri* u = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  const char* scheme = g_uri_get_scheme(u);
  bool ok = false;
  for (const char* s : {"http", "https", "mailto", "tel"}) ok = ok || (scheme && g_ascii_strcasecmp(scheme, s) == 0);
  g_uri_unref(u);
  return ok;
}

// A link the page's click handler took over: web, mail and telephone addresses go to the
// desktop's default handler; anything else is refused.
void Shell::Impl::open_link(Call& call) {
  json args = json::parse(call.args_json, nullptr, false);
  // The tests run left to right, so url is read as a string only after it is known to exist and to
  // be one.
  if (!args.is_object() || !args.contains("url") || !args["url"].is_string() ||
      !is_openable_link(args["url"].get<std::string>())) {
    call.responder.reject("only web, mail and telephone links are opened");
    return;
  }
  if (auto r = launch_uri(args["url"].get<std::string>()); !r) {
    call.responder.reject(r.error());
    return;
  }
  call.responder.resolve("null");
}

namespace {

// The deepest call the page may send: far beyond any command's arguments (the application
// refuses those past 64 levels with its own text), and shallow enough to write out safely.
constexpr size_t kMaxCallDepth = 1024;

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  auto self = impl->self.lock();
  if (!self) return FALSE;
  auto state = std::make_shared<Responder::State>();
  state->shell = self;
  // The extra reference lets the answer be sent after this handler has returned; the State's
  // destructor gives it back.
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // Remembers which page load asked, for deliver_answer to compare with the current one.
  state->page = self->page_load;
  Responder responder(state);

  // Only the app's own page reaches the application and the shell's operations.
  if (!self->page_on_origin() || self->quitting.load()) {
    // During a quit even this rejection is not delivered, since deliver_answer drops it; the
    // message just counts as handled.
    responder.reject("calls are only answered for the app's own page");
    return TRUE;
  }
  // A message that carries no args is passed on with an empty object.
  std::string name, args = "{}";
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    json msg = json::parse(text, nullptr, false);
    g_free(text);
    // The arguments are written out again as text below, which recurses once per level: a call
    // nested beyond any command's reach is refused here rather than overflowing the stack.
    if (!json_depth_within(msg, kMaxCallDepth)) {
      responder.reject("the call is nested too deeply to be read");
      return TRUE;
    }
    if (msg.is_object() && msg.contains("cmd") && msg["cmd"].is_string()) {
      name = msg["cmd"].get<std::string>();
      if (msg.contains("args")) args = msg["args"].dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  // Catches every unreadable form at once: a message that is not a string, malformed JSON, and a
  // cmd that is missing, empty or not a string.
  if (name.empty()) {
    responder.reject("the call could not be read");
    return TRUE;
  }
  Call call{name, args, self->context.window.label, responder};
  // Link calls are taken first, then plugin commands, so neither kind of name ever reaches the
  // application's command handler.
  if (name == kOpenLinkCall) {
    self->open_link(call);
    return TRUE;
  }
  if (is_plugin_command(name)) {
    // The permissions are enforced here because plugin_call makes no check of its own.
    if (auto ok = check_plugin_call(self->context.permissions, name, call.window_label, call.window_label, true); !ok) {
      responder.reject(ok.error());
      return TRUE;
    }
    self->plugin_call(call);
    return TRUE;
  }
  bool known = false;
  // Exceptions must not travel through the C signal code that called us, so a std::exception from
  // the handler becomes a rejection carrying its text.
  try {
    known = self->handlers.command && self->handlers.command(*self->owner, call);
  } catch (const std::exception& e) {
    responder.reject(e.what());
    return TRUE;
  }
  // The handler may keep a copy of the responder and answer later, so returning true need not mean
  // the answer was sent. If it answered and still returned false, this rejection has no effect.
  if (!known) responder.reject(unknown_command_text(name));
  return TRUE;
}


void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    ++impl->page_load;  // answers for the previous page are dropped
    // Decided at commit, when the new document takes the old one's place. Page calls and event
    // delivery both depend on it through page_on_origin.
    impl->committed_on_origin = is_own_origin(webkit_web_view_get_uri(view));
  }
  if (event == WEBKIT_LOAD_FINISHED) ++impl->loads_finished;
}

// A failed load shows no error page in place of the app's page: the page stays as it was.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  ++static_cast<Shell::Impl*>(data)->loads_finished;
  return TRUE;
}

// Returning TRUE ends the handling here, so no error page replaces the app's page. No exception is
// made for the certificate, so the load stays failed.
gboolean on_tls_failed(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer) { return TRUE; }

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // Brings the page back after its process has died. The reload's commit raises page_load, so
  // answers still owed to the dead page are dropped.
  if (!impl->quitting.load()) webkit_web_view_reload(view);
}

// ---- window ------------------------------------------------------------------------------------

void send_window_event(Shell::Impl* impl, WindowEvent e) {
  // main_window also returns nothing until window_alive is set, so events raised while the window
  // is being built are not reported.
  if (!impl->handlers.window_event || !impl->window) return;
  auto handle = impl->owner->main_window();
  if (handle) impl->handlers.window_event(*impl->owner, *handle, e);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // GTK sends the same event for moving and resizing, so the last size tells them apart. After 800
  // by 600, another 800 by 600 is a move and 900 by 600 a resize; a change of both position and
  // size is reported as a resize only.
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
  // All three states are stored before any event is sent, so a handler that asks is_maximized gets
  // the new value.
  impl->maximized = (st & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (impl->maximized.load()) ++impl->maximized_seen;
  impl->minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
  impl->above = (st & GDK_WINDOW_STATE_ABOVE) != 0;
  // changed_mask limits the reports to real transitions; new_window_state repeats states that were
  // already set.
  if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) send_window_event(impl, WindowEvent::Resized);
  if (ev->changed_mask & GDK_WINDOW_STATE_FOCUSED) {
    send_window_event(impl, (st & GDK_WINDOW_STATE_FOCUSED) ? WindowEvent::Focused : WindowEvent::Unfocused);
  }
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // The handler is told while the window still exists. It returns nothing, so it cannot hold the
  // window open.
  send_window_event(impl, WindowEvent::CloseRequested);
  impl->quitting = true;
  return FALSE;  // the window is destroyed and the loop ends with it
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // GTK frees the widgets after this, so the pointers are cleared for closures that are still
  // queued and test them. window_alive tells the other threads.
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
  // With both minimums at 0 no size hint is set at all.
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry g{};
    g.min_width = wc.min_width;
    g.min_height = wc.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (context.icon.rgba && context.icon.width > 0 && context.icon.height > 0) {
    // The pixbuf refers to the caller's pixels without copying them and has no free function, so
    // they must outlive the icon. Rows are packed at four bytes per pixel: 64 pixels take 256
    // bytes.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, context.icon.width,
                                               context.icon.height, context.icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  // The colour is set on the window here and on the web view below, so neither shows its default
  // background before the page has painted.
  if (wc.background) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + css_color(*wc.background) + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  WebKitWebContext* web = webkit_web_context_new();
  serve_origin(web);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The scripts run in list order before the page's own, and only in the top frame.
  for (const std::string& script : context.page_scripts) {
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  // The signal is connected before the handler is registered, so no message can arrive without a
  // receiver.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandlerName, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is a few tables and forms: compositing it (in software where there is no GPU) cost
  // a fifth of a core while idle, drawing it directly a fortieth.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_to_stdout);

  // The context and content manager can only be given at construction. The view keeps its own
  // references, so ours are released right after.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                      "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(web);
  if (wc.background) {
    // GDK expects channels from 0 to 1, so a byte of 51 becomes 0.2.
    GdkRGBA c{wc.background->r / 255.0, wc.background->g / 255.0, wc.background->b / 255.0,
              wc.background->a / 255.0};
    webkit_web_view_set_background_color(view, &c);
  }
  lock_navigation();
  // Connected before any address is loaded, so the first commit already updates page_load and
  // committed_on_origin.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Set only once the pointers and signals are in place, because from here other threads can
  // obtain a window handle.
  window_alive = true;
  gtk_widget_show_all(GTK_WIDGET(window));
}

// Must run on the GTK thread. Destroying the window runs on_destroy, which clears the pointer, so
// a repeated call skips that step. The explicit application quit also covers the case where no
// window exists.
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
    // Starts out as a failure, so an exception that is not a std::exception, swallowed by the
    // empty catch below, still counts as failed set-up.
    Status r = fail("set-up ended abnormally");
    try {
      r = impl->handlers.setup(*impl->owner);
    } catch (const std::exception& e) {
      r = fail(e.what());
    } catch (...) {
    }
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().c_str());
      // Makes run return 1. setup_done stays false, so neither the Exit event nor a restart
      // follows.
      impl->setup_failed = true;
      impl->begin_quit();
      return;
    }
  }
  impl->setup_done = true;
  // The page comes only now, so its first calls find the application set up.
  if (impl->view) {
    // The view is null here if set-up itself called exit, which on this thread destroys the window
    // at once.
    webkit_web_view_load_uri(impl->view, (std::string(kOrigin) + "/" + impl->context.window.url).c_str());
  }
  if (impl->handlers.run_event) impl->handlers.run_event(*impl->owner, RunEvent::Ready);
}

gboolean on_signal(gpointer data) {
  // GLib calls this from the main loop, not inside the signal handler, so destroying widgets is
  // allowed. Keeping the source lets run remove it by its id later.
  static_cast<Shell::Impl*>(data)->begin_quit();
  return G_SOURCE_CONTINUE;
}

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink does not terminate the text, so its returned length is used. On failure the result is
  // empty and run skips the restart.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// ---- Shell ------------------------------------------------------------------------------------

Shell::Shell(Context context, Handlers handlers) : impl_(std::make_shared<Impl>()) {
  impl_->context = std::move(context);
  impl_->handlers = std::move(handlers);
  impl_->owner = this;
  // The weak self reference can only be set once the shared pointer exists, so it is done here and
  // not in Impl's constructor.
  impl_->self = impl_;
}

// Window handles in use and queued closures can keep the Impl alive after the Shell is gone, so
// its back pointer is cleared.
Shell::~Shell() { impl_->owner = nullptr; }

void Shell::set_handlers(Handlers handlers) { impl_->handlers = std::move(handlers); }

const Context& Shell::context() const { return impl_->context; }
bool Shell::on_gtk_thread() const { return impl_->on_gtk_thread(); }

void Shell::emit(const std::string& event, const std::string& payload_json) { impl_->queue_event(event, payload_json); }

std::shared_ptr<Window> Shell::main_window() {
  if (!impl_->window_alive.load()) return nullptr;
  return std::make_shared<MainWindowHandle>(impl_, impl_->context.window.label);
}

Status Shell::copy_text(const std::string& text) {
  auto impl = impl_;
  // Captures a copy of the text, since the caller's string may be gone when a queued closure runs.
  // Storing asks the desktop's clipboard manager to keep the text after the program exits.
  auto put = [impl, text] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(cb);
  };
  // Nothing would run the closure once the loop has ended, so that case is reported. Otherwise
  // success from another thread only means the request was queued.
  if (impl->loop_ended.load()) return fail("The native clipboard is not accessible due to being held by another party.");
  impl->post(put);
  return {};
}

Status Shell::open_uri(const std::string& uri) { return impl_->launch_uri(uri); }

Status Shell::Impl::launch_uri(const std::string& uri) {
  UriLauncher fn;
  {
    std::lock_guard lock(launcher_mu);
    // Copied under the lock and called outside it, so a slow launcher does not block whoever wants
    // to replace it. When one is set, it takes the place of the desktop's default handler.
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

void Shell::exit() {
  auto impl = impl_;
  // Set right away on the calling thread, so new events and pending answers are dropped even
  // before the GTK thread starts the quit.
  impl->quitting = true;
  impl->post([impl] { impl->begin_quit(); });
}

void Shell::restart() {
  // Set before exit, since run reads it as soon as the loop has ended.
  impl_->restart_requested = true;
  exit();
}

int Shell::run(int argc, char** argv) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.thread_mu);
    // Recorded before anything else, so that closures posted from this thread during start-up and
    // activation run inline.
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
    // Read before activation calls apply_theme, so it holds the desktop's own preference.
    s.initial_prefer_dark = dark;
  }
  s.watch_portal(impl_);
  // GApplication is given only the program name, so it does not interpret the command line. The
  // full arguments are kept in self_args for a restart.
  char* args[] = {argc > 0 ? argv[0] : const_cast<char*>("pelmar"), nullptr};
  int status = g_application_run(G_APPLICATION(s.app), 1, args);
  s.quitting = true;
  // From here on Responder states no longer post the release of their replies, and copy_text
  // reports failure.
  s.loop_ended = true;
  for (guint id : sigs) g_source_remove(id);
  if (s.portal) {
    g_object_unref(s.portal);
    s.portal = nullptr;
  }
  if (s.setup_failed) status = 1;
  // Sent only after successful set-up. A launch that handed over to a running instance never
  // activated here, so it gets no Exit event.
  if (s.setup_done && s.handlers.run_event) s.handlers.run_event(*this, RunEvent::Exit);

  if (s.restart_requested.load() && s.setup_done) {
    // Let the single-instance name go before the new process asks for it. An application that
    // has already unregistered gave the name back itself.
    GDBusConnection* bus = g_application_get_is_registered(G_APPLICATION(s.app))
                               ? g_application_get_dbus_connection(G_APPLICATION(s.app))
                               : nullptr;
    if (bus) {
      // Waits at most 5000 ms and ignores failure. While the name is still held, the new start
      // could take itself for a second launch and hand over to this ending process.
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", s.context.identifier.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    // execv replaces the process without running its exit handlers, so buffered output would be
    // lost.
    std::fflush(stdout);
    std::fflush(stderr);
    if (!self_path.empty()) {
      std::vector<char*> av;
      // The pointers refer into self_args, which must stay unchanged until execv. The list has to
      // end with a null entry.
      for (auto& a : self_args) av.push_back(a.data());
      av.push_back(nullptr);
      execv(self_path.c_str(), av.data());
      // Reached only when execv failed; the function then returns the status as if no restart had
      // been asked for.
      std::fprintf(stderr, "could not start %s again: %s\n", self_path.c_str(), std::strerror(errno));
    }
  }
  return status;
}

}  // namespace pelmar::shell
