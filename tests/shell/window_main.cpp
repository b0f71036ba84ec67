// The window tests run inside the real program: set-up, dispatcher and shell as pelmar-app
// builds them, with the page files chosen by the test binary. The tests run on a thread of
// their own while the GTK loop runs on the main thread, and end the program when done.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/desktop/desktop.hpp"
#include "tests/shell/window_support.hpp"

extern char** environ;

const pelmar::shell::AssetSet& PELMAR_WINDOW_TEST_ASSETS();
pelmar::shell::Icon pelmar_window_icon();

namespace pelmar::window_test {

namespace {

shell::Shell* g_shell = nullptr;
std::shared_ptr<App> g_app;
std::atomic<uint32_t> g_scheme{1};

// The simulated timers' clock in the offline build: wall time, but each pause between two
// generated records lasts until the test lets one pass.
class SteppedClock final : public Clock {
 public:
  int64_t now_us() const override { return system_clock()->now_us(); }
  int64_t monotonic_us() const override { return system_clock()->monotonic_us(); }
  void sleep_for(std::chrono::milliseconds) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
  }
  void release(int n) {
    {
      std::lock_guard lock(mu_);
      permits_ += n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
};
std::shared_ptr<SteppedClock> g_sim_clock = std::make_shared<SteppedClock>();
GDBusConnection* g_bus = nullptr;

// Records every policy violation the page meets, from the first line of the document on.
constexpr const char* kViolationRecorder = R"JS(
window.__violations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
});
)JS";

// A stand-in for the desktop portal's Settings interface on the private session bus.
constexpr const char* kPortalXml = R"XML(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)XML";

void portal_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_variant_get(params, "(&s&s)", &ns, &key);
  if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "not found");
    return;
  }
  GVariant* value = g_variant_new_uint32(g_scheme.load());
  if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

void start_fake_portal() {
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!g_bus) return;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
  static const GDBusInterfaceVTable vtable = {portal_method, nullptr, nullptr, {}};
  g_dbus_connection_register_object(g_bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_dbus_node_info_unref(info);
  GVariant* r = g_dbus_connection_call_sync(g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

}  // namespace

shell::Shell& shell() { return *g_shell; }
std::shared_ptr<App> app() { return g_app; }

void set_portal_color_scheme(uint32_t scheme) {
  g_scheme = scheme;
  if (!g_bus) return;
  g_dbus_connection_emit_signal(g_bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(scheme)),
                                nullptr);
  g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
}

nlohmann::json eval(const std::string& body) {
  auto r = shell::testing::evaluate(*g_shell, body);
  if (!r) return nlohmann::json{{"evalError", r.error()}};
  return nlohmann::json::parse(*r, nullptr, false);
}

nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
  return eval("try { return { ok: await window.__PELMAR__.core.invoke(" + nlohmann::json(command).dump() + ", " +
              args.dump() + ") }; } catch (e) { return { err: e, type: typeof e }; }");
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Ran run_program(const std::vector<std::string>& argv) {
  Ran ran;
  int pipefd[2];
  if (pipe(pipefd) != 0) return ran;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (err != 0) {
    close(pipefd[0]);
    return ran;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) ran.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

void release_simulated_records(int n) { g_sim_clock->release(n); }

std::string window_id() { return std::to_string(shell::testing::x11_window(*g_shell)); }

}  // namespace pelmar::window_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  using namespace pelmar;
  window_test::start_fake_portal();
  static std::atomic<int> result{1};
  DesktopOptions options;
  options.assets = &PELMAR_WINDOW_TEST_ASSETS();
  options.icon = pelmar_window_icon();
  options.extra_page_scripts.push_back(window_test::kViolationRecorder);
  options.setup_options = [] {
    SetupOptions o = SetupOptions::from_environment();
    o.simulate = std::string("1");
#ifdef PELMAR_WINDOW_TEST_OFFLINE
    // Nothing leaves the machine: no update check, and the service on a closed loopback port.
    o.updates.reset();
    o.service.loginSite = o.service.dataApi = o.service.webBase = "http://127.0.0.1:1";
    o.sim_clock = window_test::g_sim_clock;
#endif
    return o;
  };
  if (std::getenv("PELMAR_TEST_RESTARTED")) {
    // Started anew by the restart test: success once this process is the running instance
    // again with its window and page.
    options.on_ready = [](shell::Shell& sh, const std::shared_ptr<App>&) {
      window_test::g_shell = &sh;
      result = 1;
      std::thread([&sh] {
        if (window_test::wait_until([] {
              return window_test::eval("return location.protocol === 'pelmar:' && document.readyState;") ==
                     "complete";
            })) {
          std::printf("started anew: the window and its page are up\n");
          result = 0;
        }
        sh.exit();
      }).detach();
    };
  } else options.on_ready = [](shell::Shell& sh, const std::shared_ptr<App>& app) {
    window_test::g_shell = &sh;
    window_test::g_app = app;
    std::thread([&sh] {
      // The page must be there before the tests talk to it.
      window_test::wait_until([] {
        // Module scripts have run once the document is complete.
        auto r = window_test::eval(
            "return location.protocol === 'pelmar:' && document.readyState === 'complete' &&"
            " (window.__ready ? await window.__ready : true);");
        return r == true;
      });
      // And the window manager must manage the window before the tests ask it for anything.
      window_test::wait_until([] {
        return window_test::run_program({"wmctrl", "-l"}).out.find("Pelmar App") != std::string::npos;
      });
      result = RUN_ALL_TESTS();
      sh.exit();
    }).detach();
  };
  char* args[] = {argv[0], nullptr};
  const int status = run_desktop(1, args, std::move(options));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status != 0 ? status : result.load());
}
