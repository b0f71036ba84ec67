// pelmar-cli: the companion program. With --ui it runs the application's set-up against the
// real core (the simulated modem with PELMAR_SIMULATE=1), serves the page and answers its bridge
// on 127.0.0.1 until SIGINT or SIGTERM, then shuts the engine down and exits 0. A signal that comes
// while set-up still runs ends the program at once, by that signal.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/setup.hpp"
#include "app/shell_config.hpp"
#include "cli/cli_desktop.hpp"
#include "cli/event_log.hpp"
#include "cli/ui_server.hpp"
#include "core/base/descriptors.hpp"
#include "core/engine/control.hpp"

#ifdef PELMAR_CLI_TEST_BUILD
#include "cli/test_service.hpp"
#endif

// The packed page, compiled into this program.
const pelmar::shell::AssetSet& pelmar_page_assets();

namespace {

constexpr const char* kUsage =
    "usage: pelmar-cli --ui [--port N]\n"
    "  --ui      serve the page and answer its bridge on http://127.0.0.1:PORT/ against the\n"
    "            real core; prints the address to open, with this run's secret\n"
    "            (/?token=...)\n"
    "  --port N  listen on port N (0 or none: any free port)\n"
    "Set PELMAR_SIMULATE=1 to run against the simulated modem.\n";

int usage_error(const char* what) {
  std::fprintf(stderr, "pelmar-cli: %s\n%s", what, kUsage);
  return 2;
}

// Ends the process by the signal, as if nobody had blocked it.
[[noreturn]] void die_by(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  bool ui = false;
  int port = 0;
#ifdef PELMAR_CLI_TEST_BUILD
  pelmar::TestServiceArgs test_service;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
#ifdef PELMAR_CLI_TEST_BUILD
    if (auto taken = test_service.take(argc, argv, i); !taken) {
      return usage_error(taken.error().c_str());
    } else if (*taken) {
      continue;
    }
#endif
    if (a == "--ui") {
      ui = true;
    } else if (a == "--port" && i + 1 < argc) {
      const std::string v = argv[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535) {
        return usage_error("the port must be a number from 0 to 65535");
      }
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return usage_error(("unknown argument " + a).c_str());
    }
  }
  if (!ui) return usage_error("nothing to do");

  // The server's connections are held within a share of this limit, the rest left to the stores,
  // the log, the port and the service; read when the server is made, so raised first.
  pelmar::raise_descriptor_limit();

  // Every thread started from here on inherits the blocked signals; only sigwait takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto events = std::make_shared<pelmar::EventLog>();
#ifdef PELMAR_CLI_TEST_BUILD
  auto app = std::make_shared<pelmar::App>(events, std::make_shared<pelmar::TestCliDesktop>());
#else
  auto app = std::make_shared<pelmar::App>(events, std::make_shared<pelmar::CliDesktop>());
#endif

  // The first SIGINT or SIGTERM is taken by a thread of its own from here on. Set-up can wait
  // long on its files (a slow or hung disk). A signal during it ends the program at once: until
  // the state is placed there is no engine to stop, and set-up replaces files only whole, so
  // leaving in the middle loses nothing. Once the state is placed, set-up's remaining step cannot
  // block and the exit path below shuts the engine down.
  auto quit = std::make_shared<std::promise<void>>();
  std::future<void> quit_requested = quit->get_future();
  std::thread([quit, signals, app] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    if (!app->state()) {
      std::fprintf(stderr, "pelmar-cli: stopped during set-up\n");
      die_by(sig);
    }
    quit->set_value();
  }).detach();

  // The same page and policy as the window's.
  pelmar::UiServerOptions server_options;
  server_options.page = &pelmar_page_assets();
  server_options.page_policy = pelmar::kPageCsp;
  pelmar::UiServer server(app, events, server_options);
  auto bound = server.bind(port);
  if (!bound) {
    std::fprintf(stderr, "pelmar-cli: %s\n", bound.error().c_str());
    return 1;
  }
  // The updates are the desktop program's: this program's file is not the one they replace.
  auto options = pelmar::SetupOptions::from_environment();
  options.updates.reset();
#ifdef PELMAR_CLI_TEST_BUILD
  test_service.apply(options.service);
#endif
  if (auto r = pelmar::setup(app, options); !r) {
    std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
    return 1;
  }

  std::thread serving([&server] { server.run(); });
  server.wait_until_running();
  std::printf("%s\n", server.launch_url().c_str());
  std::fflush(stdout);

  quit_requested.wait();

  // The exit path: communication stopped, the closing flag set, the stores saved, and saved
  // again once an upload pass in flight has its answer.
  if (auto state = app->state()) pelmar::shutdown_engine(*state->engine);
  events->close();
  server.stop();
  serving.join();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads of the core may still be winding down; leave without running destructors
  // under them.
  std::_Exit(0);
}
