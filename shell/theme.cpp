// The window's colour theme: light, dark, or following the desktop's colour-scheme setting
// read from the desktop portal over D-Bus (and watched for changes).
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <optional>

#include "shell/shell_impl.hpp"

namespace pelmar::shell {

// Called again whenever the chosen theme or the portal's value changes. GTK has no default
// settings object without a display, and then nothing is done.
void Shell::Impl::apply_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  bool dark = false;
  switch (theme) {
    case Theme::Dark: dark = true; break;
    case Theme::Light: dark = false; break;
    // Only 1 and 2 decide here. With any other value, say 0 or 7, initial_prefer_dark applies, so
    // a desktop without a stated preference keeps that setting.
    case Theme::System:
      // The desktop's colour-scheme preference: 1 prefers dark, 2 prefers light, 0 says nothing.
      dark = portal_scheme == 1 ? true : portal_scheme == 2 ? false : initial_prefer_dark;
      break;
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

namespace {

// Unwraps nested variants down to a uint32.
std::optional<uint32_t> scheme_value(GVariant* v) {
  // Takes a reference of its own, so each round can release cur in the same way and the caller's
  // value stays untouched.
  GVariant* cur = g_variant_ref(v);
  // A reply shaped as a tuple holding a variant in a variant takes three rounds to reach its
  // number; the bound of four stops the unwrapping of deeper nesting.
  for (int i = 0; i < 4; ++i) {
    if (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(cur);
      g_variant_unref(cur);
      cur = inner;
    } else if (g_variant_is_of_type(cur, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(cur) == 1) {
      GVariant* inner = g_variant_get_child_value(cur, 0);
      g_variant_unref(cur);
      cur = inner;
    } else {
      break;
    }
  }
  // Stays empty when the innermost value is no uint32; take_portal_scheme then keeps the scheme it
  // had.
  std::optional<uint32_t> out;
  if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(cur);
  g_variant_unref(cur);
  return out;
}

// The desktop's colour scheme as the portal reported it; followed when the theme is System.
void take_portal_scheme(Shell::Impl& impl, GVariant* value) {
  if (auto s = scheme_value(value)) {
    // Stored under a fixed theme too, so a later switch to System uses the latest value without
    // asking the portal again.
    impl.portal_scheme = static_cast<int>(*s);
    if (impl.theme == Theme::System) impl.apply_theme();
  }
}

struct PortalCall {
  // Weak, so a pending D-Bus call does not keep the shell alive; the reply handler locks it first.
  std::weak_ptr<Shell::Impl> impl;
  bool read_one = true;
};

void portal_read(GDBusProxy* proxy, std::weak_ptr<Shell::Impl> impl, bool read_one);

void portal_read_done(GObject* source, GAsyncResult* res, gpointer data) {
  // Takes over the PortalCall allocated in portal_read, which frees it on each way out.
  std::unique_ptr<PortalCall> call(static_cast<PortalCall*>(data));
  GError* err = nullptr;
  GVariant* v = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), res, &err);
  auto impl = call->impl.lock();
  // There is one retry at most: the second call carries read_one false, so a failure of Read ends
  // the attempt and portal_scheme stays as it was.
  if (!v) {
    g_error_free(err);
    // Portals older than ReadOne answer Read.
    if (impl && call->read_one) portal_read(G_DBUS_PROXY(source), impl, false);
    return;
  }
  if (impl) take_portal_scheme(*impl, v);
  g_variant_unref(v);
}

void portal_read(GDBusProxy* proxy, std::weak_ptr<Shell::Impl> impl, bool read_one) {
  g_dbus_proxy_call(proxy, read_one ? "ReadOne" : "Read",
                    g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_DBUS_CALL_FLAGS_NONE, 5000,
                    nullptr, portal_read_done, new PortalCall{std::move(impl), read_one});
}

void portal_signal(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer data) {
  auto* self = static_cast<Shell::Impl*>(data);
  // The type is checked first because g_variant_get needs a value that matches its format string.
  if (std::strcmp(signal, "SettingChanged") != 0 || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The two strings are borrowed from params and must not be freed; value is a new reference,
  // released below.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (std::strcmp(ns, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0) {
    take_portal_scheme(*self, value);
  }
  g_variant_unref(value);
}

struct ProxyCall {
  std::weak_ptr<Shell::Impl> impl;
};

void portal_proxy_ready(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<ProxyCall> call(static_cast<ProxyCall*>(data));
  GError* err = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(res, &err);
  if (!proxy) {
    g_error_free(err);
    return;
  }
  auto impl = call->impl.lock();
  // The proxy arrives asynchronously, perhaps after the loop has ended or the shell has gone; it
  // is then released instead of stored.
  if (!impl || impl->loop_ended.load()) {
    g_object_unref(proxy);
    return;
  }
  impl->portal = proxy;
  // Connected before the first read is sent, so a change made while that read is pending is still
  // noticed.
  g_signal_connect(proxy, "g-signal", G_CALLBACK(portal_signal), impl.get());
  portal_read(proxy, impl, true);
}

}  // namespace

void Shell::Impl::watch_portal(const std::shared_ptr<Impl>& self) {
  // Returns at once; portal_proxy_ready does the rest from the main loop and frees the ProxyCall.
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                           "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", nullptr, portal_proxy_ready, new ProxyCall{self});
}

}  // namespace pelmar::shell
