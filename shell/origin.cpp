// The app's own origin: the page files served from the asset table under the completed policy,
// and the lock that keeps the view on that origin (no other address, no new windows, no
// permission granted).
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <string_view>

#include "shell/shell_impl.hpp"

namespace pelmar::shell {

namespace {

// An asset is looked up only when the address is on the own origin, an asset table is set and the
// request comes from the shell's own view. If one of these does not hold, or the lookup itself
// fails, the page gets the same empty 404.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* address = webkit_uri_scheme_request_get_uri(request);
  const bool ourHost = is_own_origin(address);
  GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
  // The path comes percent-decoded and without query or fragment, so /a%20b.js?v=1 is looked up as
  // "/a b.js". It is copied here because the parsed URI that owns it is released on the next line.
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  Result<ServedAsset> served = fail(std::string(kAssetNotFound));
  if (ourHost && impl->context.assets && webkit_uri_scheme_request_get_web_view(request) == impl->view) {
    served = serve_asset(*impl->context.assets, impl->context.csp, path);
  }
  if (!served) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(resp, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(empty);
    return;
  }
  const gsize size = served->body.size();
  // The body is copied because WebKit reads the stream after this function has returned, when
  // served no longer exists.
  GBytes* bytes = g_bytes_new(served->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, std::string(served->media_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(served->media_type).c_str());
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  // The response takes ownership of the headers, so they are not released here; the response and
  // the stream each still have a reference to drop below.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

}  // namespace

bool is_own_origin(const char* uri) {
  if (!uri) return false;
  // The authority as written must be exactly "localhost": the URI parser decodes the host, so
  // "loc%61lhost" would pass for the app's own host while the web engine treats it as an origin
  // of its own. No user, no port.
  const std::string_view text(uri);
  const std::string prefix = std::string(kScheme) + "://";
  if (text.size() < prefix.size() || g_ascii_strncasecmp(text.data(), prefix.c_str(), prefix.size()) != 0) {
    return false;
  }
  const std::string_view rest = text.substr(prefix.size());
  // The authority ends at the first slash, question mark or hash, or at the end of the text. So
  // localhost/x and localhost?x pass, while localhost:80 and me@localhost are refused.
  if (rest.substr(0, rest.find_first_of("/?#")) != "localhost") return false;
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  // The parser returns the scheme in lower case, so an exact comparison works here although the
  // raw text was compared without regard to case. A port of -1 means none was written.
  const bool ok = scheme && host && std::strcmp(scheme, kScheme) == 0 && std::strcmp(host, "localhost") == 0 &&
                  g_uri_get_port(u) == -1 && !g_uri_get_userinfo(u);
  g_uri_unref(u);
  return ok;
}

namespace {

// Returning TRUE tells WebKit that the decision was made here. New windows are refused whatever
// their address, even one on the own origin; other navigations must pass is_own_origin, and both
// kinds of refusal are counted. Response decisions return FALSE and keep WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    ++impl->refused_navigations;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    if (!is_own_origin(webkit_uri_request_get_uri(req))) {
      ++impl->refused_navigations;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

// The context keeps this as a bare pointer with no destroy notify, so the Impl must outlive every
// request the context can still make.
void Shell::Impl::serve_origin(WebKitWebContext* web) {
  webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
}

// The view must already exist, and the handlers must be connected before the first load, or that
// navigation would not pass through on_decide_policy.
void Shell::Impl::lock_navigation() {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
}

}  // namespace pelmar::shell
