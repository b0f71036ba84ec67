/*
 * Drives a running window shell from a test thread by posting closures to the GTK thread and
 * blocking on a future until they have run. The helpers take the shell's shared implementation
 * from impl() and touch GTK and WebKit objects only inside posted closures, while atomics and the
 * mutex-guarded launcher are used directly. Script evaluation and resource reading need a second
 * step: the closure starts an asynchronous WebKit call, and its completion callback fulfils the
 * promise. Page loads are tracked through the loads_finished counter, which is read before the
 * load is requested and then polled until it changes.
 */
#include "tests/support/shell_testing.hpp"

#include <gdk/gdkx.h>

#include <future>

#include "shell/shell_impl.hpp"

// Xlib defines Status as a macro.
#ifdef Status
#undef Status
#endif

namespace pelmar::shell::testing {

namespace {

// When T is itself a Result, the return value has two layers: the outer one fails on a timeout,
// the inner one carries the operation's own outcome. A timeout cancels nothing, so the posted work
// may still finish later.
template <class T>
Result<T> wait_for(std::future<T>& f, std::chrono::milliseconds timeout) {
  if (f.wait_for(timeout) != std::future_status::ready) return fail("timed out waiting for the window");
  return f.get();
}

}  // namespace

// Success means that fn ran, not that it achieved anything: a closure that finds no view or window
// and does nothing still yields success.
Status run_on_gtk(Shell& shell, std::function<void()> fn, std::chrono::milliseconds timeout) {
  // Shared between this frame and the closure, so that a closure running after the timeout still
  // has a live promise to set.
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  shell.impl()->post([fn = std::move(fn), done] {
    fn();
    done->set_value(true);
  });
  auto r = wait_for(f, timeout);
  if (!r) return fail(r.error());
  return {};
}

namespace {

// Heap-allocated state that outlives the waiting caller. Once posted, it belongs to the GTK side,
// which frees it on exactly one path: in eval_done, or in the closure that finds no view.
struct EvalCall {
  std::promise<Result<std::string>> done;
};

void eval_done(GObject* src, GAsyncResult* res, gpointer data) {
  // Takes ownership back from the raw pointer, so every return below frees the call after its
  // promise is set.
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
  if (!v) {
    std::string text = err ? err->message : "failed";
    if (err) g_error_free(err);
    call->done.set_value(fail(text));
    return;
  }
  // Stays in place when the script's result is not a string: JSON.stringify of a function, for
  // instance, gives undefined, reported here as null.
  std::string out = "null";
  if (jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  g_object_unref(v);
  call->done.set_value(out);
}

}  // namespace

// The body must use return to hand back a value: "return 1 + 1;" gives 2, "return 'a';" gives "a"
// with its quotes, and a body without return gives null.
Result<std::string> evaluate(Shell& shell, const std::string& body, std::chrono::milliseconds timeout) {
  auto call = new EvalCall;
  auto f = call->done.get_future();
  // The body's value comes back as JSON text; an exception's message comes back as the error.
  const std::string wrapped = "const __r = await (async () => {" + body +
                              "\n})(); return JSON.stringify(__r === undefined ? null : __r);";
  // The line break put after the body keeps a trailing // comment in it from swallowing the
  // closing brace.
  auto impl = shell.impl();
  impl->post([impl, call, wrapped] {
    if (!impl->view) {
      call->done.set_value(fail("no view"));
      delete call;
      return;
    }
    webkit_web_view_call_async_javascript_function(impl->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, eval_done, call);
  });
  auto r = wait_for(f, timeout);
  // Only a timeout is caught here; a script error sits in the inner Result and is passed on by the
  // move below.
  if (!r) return fail(r.error());
  return std::move(*r);
}

Status load_uri(Shell& shell, const std::string& uri) {
  auto impl = shell.impl();
  return run_on_gtk(shell, [impl, uri] {
    if (impl->view) webkit_web_view_load_uri(impl->view, uri.c_str());
  });
}

Status load_and_wait(Shell& shell, const std::string& uri, std::chrono::milliseconds timeout) {
  auto impl = shell.impl();
  // Read before the load is requested, so a load that finishes before the polling starts is still
  // noticed. Any change ends the wait: from 3, the loop stops at 4 whichever load raised the
  // count.
  const uint64_t before = impl->loads_finished.load();
  // This step has its own default timeout; the deadline below starts only after it.
  if (auto r = load_uri(shell, uri); !r) return r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl->loads_finished.load() == before) {
    if (std::chrono::steady_clock::now() > deadline) return fail("the load did not finish");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// The timeout applies twice, once to reach the GTK thread and once to the load, so the call can
// take about twice as long. Without a view nothing is loaded, and the polling runs into its
// deadline unless another load finishes.
Status show_foreign_page(Shell& shell, const std::string& html, const std::string& base_uri,
                         std::chrono::milliseconds timeout) {
  auto impl = shell.impl();
  const uint64_t before = impl->loads_finished.load();
  auto r = run_on_gtk(shell, [impl, html, base_uri] {
    // The same address serves as the one the view reports and as the base for relative links.
    if (impl->view) webkit_web_view_load_alternate_html(impl->view, html.c_str(), base_uri.c_str(), base_uri.c_str());
  });
  if (!r) return r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl->loads_finished.load() == before) {
    if (std::chrono::steady_clock::now() > deadline) return fail("the load did not finish");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

void set_uri_launcher(Shell& shell, std::function<Status(const std::string& uri)> launcher) {
  auto impl = shell.impl();
  // The launcher is guarded by this mutex rather than by the GTK thread, so the swap is complete
  // on return without a posted closure.
  std::lock_guard lock(impl->launcher_mu);
  impl->launcher = std::move(launcher);
}

std::string current_uri(Shell& shell) {
  auto impl = shell.impl();
  std::string out;
  (void)run_on_gtk(shell, [impl, &out] {
    // The address is null before anything has been loaded, which leaves the result empty.
    if (impl->view && webkit_web_view_get_uri(impl->view)) out = webkit_web_view_get_uri(impl->view);
  });
  return out;
}

namespace {

// Follows the same ownership rule as EvalCall; res is filled in two stages, the metadata by the
// posted closure and the body by resource_done.
struct ResourceCall {
  std::promise<Result<MainResource>> done;
  MainResource res;
  WebKitWebResource* resource = nullptr;
};

void resource_done(GObject* src, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ResourceCall> call(static_cast<ResourceCall*>(data));
  gsize len = 0;
  GError* err = nullptr;
  guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(src), result, &len, &err);
  if (!bytes) {
    std::string text = err ? err->message : "no data";
    if (err) g_error_free(err);
    call->done.set_value(fail(text));
    return;
  }
  // The length is passed explicitly, so zero bytes inside the body are kept.
  call->res.body.assign(reinterpret_cast<const char*>(bytes), len);
  g_free(bytes);
  call->done.set_value(call->res);
}

}  // namespace

Result<MainResource> main_resource(Shell& shell, std::chrono::milliseconds timeout) {
  auto call = new ResourceCall;
  auto f = call->done.get_future();
  auto impl = shell.impl();
  impl->post([impl, call] {
    WebKitWebResource* r = impl->view ? webkit_web_view_get_main_resource(impl->view) : nullptr;
    if (!r) {
      call->done.set_value(fail("no main resource"));
      delete call;
      return;
    }
    // Address, media type and headers are stored before the data request starts, because the
    // callback adds only the body and then publishes the whole struct.
    call->res.uri = webkit_web_resource_get_uri(r);
    if (WebKitURIResponse* resp = webkit_web_resource_get_response(r)) {
      if (const char* m = webkit_uri_response_get_mime_type(resp)) call->res.media_type = m;
      // Null for responses that did not come over HTTP, leaving the map empty. With a repeated
      // header name, the last value replaces the earlier ones.
      if (SoupMessageHeaders* h = webkit_uri_response_get_http_headers(resp)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, h);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&it, &name, &value)) call->res.headers[name] = value;
      }
    }
    webkit_web_resource_get_data(r, nullptr, resource_done, call);
  });
  auto r = wait_for(f, timeout);
  if (!r) return fail(r.error());
  return std::move(*r);
}

unsigned long x11_window(Shell& shell) {
  auto impl = shell.impl();
  unsigned long id = 0;
  (void)run_on_gtk(shell, [impl, &id] {
    if (!impl->window) return;
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(impl->window));
    // The GDK window is null until the widget is realized, and on a backend other than X11 the
    // type check fails; both leave the id at 0.
    if (w && GDK_IS_X11_WINDOW(w)) id = gdk_x11_window_get_xid(w);
  });
  return id;
}

WindowState window_state(Shell& shell) {
  auto impl = shell.impl();
  WindowState st;
  // The flags and counters are atomics, read here on the calling thread; only the size needs the
  // GTK thread, so it may be slightly newer than the rest. Without a window it stays 0 by 0.
  st.maximized = impl->maximized.load();
  st.minimized = impl->minimized.load();
  st.above = impl->above.load();
  st.maximized_seen = impl->maximized_seen.load();
  st.refused_navigations = impl->refused_navigations.load();
  (void)run_on_gtk(shell, [impl, &st] {
    if (impl->window) gtk_window_get_size(impl->window, &st.width, &st.height);
  });
  return st;
}

// Returns once the request has been made; the window manager may apply it later or differently, so
// a test should poll window_state for the new size.
Status resize(Shell& shell, int width, int height) {
  auto impl = shell.impl();
  return run_on_gtk(shell, [impl, width, height] {
    if (impl->window) gtk_window_resize(impl->window, width, height);
  });
}

std::string clipboard_text(Shell& shell) {
  std::string out;
  (void)run_on_gtk(shell, [&out] {
    // Runs the main loop while waiting for the clipboard's owner to answer, so other GTK events
    // can be handled before this returns.
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (t) out = t;
    g_free(t);
  });
  return out;
}

Status screenshot(Shell& shell, const std::string& path) {
  auto impl = shell.impl();
  // Starts as a failure so that both early returns below report it; only a successful save clears
  // it.
  Status out = fail("no window");
  auto r = run_on_gtk(shell, [impl, &out, path] {
    if (!impl->window) return;
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(impl->window));
    if (!w) return;
    const int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(w, 0, 0, width, height);
    if (!pb) {
      out = fail("could not read the window");
      return;
    }
    GError* err = nullptr;
    if (!gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr)) {
      out = fail(err ? err->message : "could not save");
      if (err) g_error_free(err);
    } else {
      out = {};
    }
    g_object_unref(pb);
  });
  if (!r) return r;
  return out;
}

}  // namespace pelmar::shell::testing
