// The bridge between the page and the program: the page's calls arrive as script messages with
// a reply, go to the shell's own operations or to the application's command handler, and are
// answered exactly once on the GTK thread; events from any thread wait in one queue that the GTK
// thread drains in order, handing each payload to the page as JSON.
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

// ---- answers ----------------------------------------------------------------------------------

struct Responder::State {
  std::weak_ptr<Shell::Impl> shell;
  WebKitScriptMessageReply* reply = nullptr;  // referenced; released on the GTK thread
  JSCContext* context = nullptr;
  uint64_t page = 0;  // the page load the call came from
  std::atomic<bool> answered{false};

  ~State() {
    // Released on the GTK thread, where it was taken; once the loop is gone it is left to the
    // process.
    if (!reply) return;
    auto impl = shell.lock();
    if (!impl || impl->loop_ended.load()) return;
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    impl->post([r, c] {
      webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
    });
  }
};

namespace {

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
  if (!state_ || state_->answered.exchange(true)) return;
  deliver_answer(state_, "1" + json_text);
}

void Responder::reject(std::string text) {
  if (!state_ || state_->answered.exchange(true)) return;
  deliver_answer(state_, "0" + text);
}

// ---- events ------------------------------------------------------------------------------------

void Shell::Impl::queue_event(std::string event, std::string payload) {
  if (quitting.load() || loop_ended.load()) return;
  bool schedule = false;
  {
    std::lock_guard lock(events_mu);
    events.emplace_back(std::move(event), std::move(payload));
    if (!drain_scheduled) {
      drain_scheduled = true;
      schedule = true;
    }
  }
  if (!schedule) return;
  // Always through the loop, even when emitted on the GTK thread itself (a page call's
  // handler): the events are handed over after the call.
  post_later([weak = self] {
    if (auto s = weak.lock()) s->drain_events();
  });
}

void Shell::Impl::drain_events() {
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(events_mu);
    batch.swap(events);
    drain_scheduled = false;
  }
  if (quitting.load() || loop_ended.load() || !page_on_origin()) return;
  for (auto& [event, payload] : batch) {
    // Data goes in as arguments of a fixed function, never into its source text. GVariant
    // strings must be UTF-8: invalid bytes become U+FFFD.
    gchar* name = g_utf8_make_valid(event.data(), static_cast<gssize>(event.size()));
    gchar* data = g_utf8_make_valid(payload.data(), static_cast<gssize>(payload.size()));
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "event", g_variant_new_take_string(name));
    g_variant_dict_insert_value(&dict, "payload", g_variant_new_take_string(data));
    webkit_web_view_call_async_javascript_function(view, kDeliverEventBody.data(),
                                                   static_cast<gssize>(kDeliverEventBody.size()),
                                                   g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }
}

void Shell::emit(const std::string& event, const std::string& payload_json) { impl_->queue_event(event, payload_json); }

// ---- the page's calls -------------------------------------------------------------------------

void Shell::Impl::plugin_call(Call& call) {
  json args = json::parse(call.args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  const std::string& n = call.name;
  auto str = [](const std::string& s) { return json(s).dump(); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  if (n == "plugin:event|listen") {
    call.responder.resolve(args.contains("handler") ? args["handler"].dump() : "null");
  } else if (n == "plugin:event|unlisten") {
    call.responder.resolve("null");
  } else if (n == "plugin:event|emit" || n == "plugin:event|emit_to") {
    if (!args.contains("event") || !args["event"].is_string()) {
      call.responder.reject("invalid args `event` for command `" + n.substr(n.find('|') + 1) + "`");
      return;
    }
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
    int w = 0, h = 0;
    if (window) gtk_window_get_size(window, &w, &h);
    call.responder.resolve(json{{"width", w}, {"height", h}}.dump());
  } else if (n == "plugin:window|theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    call.responder.resolve(str(dark ? "dark" : "light"));
  } else {
    call.responder.reject(unknown_command_text(n));
  }
}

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
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  state->page = self->page_load;
  Responder responder(state);

  // Only the app's own page reaches the application and the shell's operations.
  if (!self->page_on_origin() || self->quitting.load()) {
    responder.reject("calls are only answered for the app's own page");
    return TRUE;
  }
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
  if (name.empty()) {
    responder.reject("the call could not be read");
    return TRUE;
  }
  Call call{name, args, self->context.window.label, responder};
  if (name == kOpenLinkCall) {
    self->open_link(call);
    return TRUE;
  }
  if (is_plugin_command(name)) {
    if (auto ok = check_plugin_call(self->context.permissions, name, call.window_label, call.window_label, true); !ok) {
      responder.reject(ok.error());
      return TRUE;
    }
    self->plugin_call(call);
    return TRUE;
  }
  bool known = false;
  try {
    known = self->handlers.command && self->handlers.command(*self->owner, call);
  } catch (const std::exception& e) {
    responder.reject(e.what());
    return TRUE;
  }
  if (!known) responder.reject(unknown_command_text(name));
  return TRUE;
}

}  // namespace

void Shell::Impl::connect_bridge(WebKitUserContentManager* ucm) {
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandlerName, nullptr);
}

}  // namespace pelmar::shell
