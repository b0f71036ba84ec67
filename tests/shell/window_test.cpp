// The real window under Xvfb with openbox: its configuration, the window handlers, the theme,
// the bridge, the events and the navigation lock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/shell_testing.hpp"
#include "tests/shell/window_support.hpp"

namespace pelmar::window_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace st = shell::testing;

std::string xprop(const std::string& property) { return run_program({"xprop", "-id", window_id(), property}).out; }

TEST(Window, OpensWithItsTitleSizeMinimumIconAndBackground) {
  ASSERT_TRUE(wait_until([] { return xprop("_NET_WM_NAME").find("\"Pelmar App\"") != std::string::npos; }))
      << xprop("_NET_WM_NAME");
  const auto state = st::window_state(shell());
  EXPECT_EQ(state.width, 460);
  EXPECT_EQ(state.height, 640);
  EXPECT_NE(xprop("WM_NORMAL_HINTS").find("minimum size: 340 by 380"), std::string::npos) << xprop("WM_NORMAL_HINTS");
  EXPECT_NE(xprop("_NET_WM_ICON").find("32 x 32"), std::string::npos);

  // Where the page paints nothing the window shows its own background, never white.
  const fs::path shot = fs::temp_directory_path() / ("pelmar-bg-" + std::to_string(getpid()) + ".png");
  ASSERT_TRUE(st::screenshot(shell(), shot.string()));
  auto px = run_program({"convert", shot.string(), "-crop", "1x1+200+500", "-depth", "8", "txt:-"}).out;
  fs::remove(shot);
  EXPECT_NE(px.find("#17191C"), std::string::npos) << px;

  // No smaller than the minimum.
  ASSERT_TRUE(st::resize(shell(), 100, 100));
  ASSERT_TRUE(wait_until([] {
    auto s = st::window_state(shell());
    return s.width == 340 && s.height == 380;
  }));
}

TEST(Window, AMaximizeRequestIsUndone) {
  const auto before = st::window_state(shell());
  ASSERT_EQ(run_program({"wmctrl", "-i", "-r", window_id(), "-b", "add,maximized_vert,maximized_horz"}).status, 0);
  ASSERT_TRUE(wait_until([] { return st::window_state(shell()).maximized_seen > 0; }));
  ASSERT_TRUE(wait_until([] {
    auto s = st::window_state(shell());
    return !s.maximized && xprop("_NET_WM_STATE").find("MAXIMIZED") == std::string::npos;
  })) << xprop("_NET_WM_STATE");
  // The window manager's configure for the old size can arrive after the state change.
  EXPECT_TRUE(wait_until([&] {
    auto s = st::window_state(shell());
    return s.width == before.width && s.height == before.height;
  })) << st::window_state(shell()).width << "x" << st::window_state(shell()).height;
}

TEST(Window, AlwaysOnTopSetsTheAboveState) {
  EXPECT_EQ(invoke("set_always_on_top", {{"on", true}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([] { return xprop("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
  EXPECT_EQ(invoke("set_always_on_top", {{"on", false}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([] { return xprop("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") == std::string::npos; }));
  // The page itself may not do it through the shell.
  EXPECT_EQ(invoke("plugin:window|set_always_on_top", {{"value", true}})["err"],
            "Command plugin:window|set_always_on_top not allowed by ACL");
}

bool page_prefers_dark() { return eval("return matchMedia('(prefers-color-scheme: dark)').matches;") == true; }

TEST(Window, ThemeReachesThePage) {
  set_portal_color_scheme(1);  // the desktop prefers dark
  struct Step {
    const char* theme;
    bool dark;
  };
  for (const Step& s : {Step{"light", false}, Step{"dark", true}, Step{"Light", true}, Step{"light", false},
                        Step{"system", true}}) {
    SCOPED_TRACE(s.theme);
    ASSERT_EQ(invoke("set_theme", {{"theme", s.theme}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(wait_until([&] { return page_prefers_dark() == s.dark; }));
  }
  // Following the desktop: its change reaches the page.
  set_portal_color_scheme(2);
  EXPECT_TRUE(wait_until([] { return !page_prefers_dark(); }));
  set_portal_color_scheme(1);
  EXPECT_TRUE(wait_until([] { return page_prefers_dark(); }));
  // A fixed theme no longer follows it.
  ASSERT_EQ(invoke("set_theme", {{"theme", "light"}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([] { return !page_prefers_dark(); }));
}

TEST(Window, ASecondLaunchExits0AndBringsTheWindowBack) {
  ASSERT_EQ(run_program({"xdotool", "windowminimize", window_id()}).status, 0);
  ASSERT_TRUE(wait_until([] { return st::window_state(shell()).minimized; }));
  const std::string program = std::string(PELMAR_TEST_BINARY_DIR) + "/app/pelmar-app";
  Ran second = run_program({program, "--ignored-argument"});
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(wait_until([] { return !st::window_state(shell()).minimized; }));
  EXPECT_TRUE(wait_until([] { return xprop("_NET_WM_STATE").find("HIDDEN") == std::string::npos; }));
  // Still the same page, still answering.
  EXPECT_EQ(eval("return window.__moduleRan === true;"), true);
}

// ---- the bridge ------------------------------------------------------------------------------

TEST(Bridge, ResultsAndPlainTextRejections) {
  struct Case {
    const char* command;
    json args;
    json expected;  // {"ok": ...} or {"err": ..., "type": "string"}
  };
  const json rejected = json{{"type", "string"}};
  auto err = [](const std::string& text) { return json{{"err", text}, {"type", "string"}}; };
  const Case cases[] = {
      {"set_max_devices", {{"n", 5}}, {{"ok", nullptr}}},
      {"set_max_devices", {{"n", -1}}, {}},
      {"no_such_command", {}, err("Command no_such_command not found")},
      {"Snapshot", {}, err("Command Snapshot not found")},
      {"request_sync", {{"keepTimes", true}}, err("System not running")},
      {"open_url", {{"url", "http://example.com"}}, err("only https links open from the app")},
      {"plugin:window|set_theme", {{"theme", "dark"}}, err("Command plugin:window|set_theme not allowed by ACL")},
      {"plugin:opener|open_url", {{"url", "https://example.com"}}, err("Command plugin:opener|open_url not allowed by ACL")},
      {"plugin:clipboard-manager|write_text", {{"text", "x"}},
       err("Command plugin:clipboard-manager|write_text not allowed by ACL")},
      {"plugin:updater|check", {}, err("Command plugin:updater|check not allowed by ACL")},
      {"plugin:app|exit", {}, err("Command plugin:app|exit not allowed by ACL")},
      {"plugin:window|title", {}, {{"ok", "Pelmar App"}}},
      {"plugin:app|version", {}, {{"ok", "0.1.0"}}},
      {"update_status", {}, {{"ok", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    json got = invoke(c.command, c.args);
    if (c.expected.empty()) {
      EXPECT_EQ(got.value("type", ""), "string") << got;
      EXPECT_EQ(got["err"].get<std::string>().rfind("invalid args `n` for command `set_max_devices`", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // An asynchronous command answers through the runtime.
  json info = invoke("snapshot", {{"openDevice", nullptr}});
  ASSERT_TRUE(info.contains("ok")) << info;
  EXPECT_TRUE(info["ok"].is_object());
  json appInfo = invoke("app_info");
  EXPECT_EQ(appInfo["ok"]["version"], "0.1.0");
  EXPECT_EQ(appInfo["ok"]["simulate"], true);
  // The page's functions of the plugins exist and are refused.
  EXPECT_EQ(eval("try { await window.__PELMAR__.opener.openUrl('https://example.com'); return 'opened'; }"
                 " catch (e) { return e; }"),
            "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(eval("try { await window.__PELMAR__.updater.check(); return 'checked'; } catch (e) { return e; }"),
            "Command plugin:updater|check not allowed by ACL");
}

TEST(Bridge, CopyTextPutsTheTextOnTheClipboard) {
  const std::string text = "https://login.example/authorize?x=1&y=\"2\" \xC3\xA9";
  ASSERT_EQ(invoke("copy_text", {{"text", text}}), json({{"ok", nullptr}}));
  EXPECT_EQ(st::clipboard_text(shell()), text);
  // The page may not write the clipboard through the shell.
  EXPECT_EQ(invoke("plugin:clipboard-manager|write_text", {{"text", "x"}})["err"],
            "Command plugin:clipboard-manager|write_text not allowed by ACL");
  EXPECT_EQ(st::clipboard_text(shell()), text);
}

TEST(Bridge, EveryCallIsAnsweredOnceUnderConcurrency) {
  // Many calls in flight at once, sync and async mixed: each promise settles exactly once with
  // its own answer.
  json r = eval(R"JS(
    const calls = [];
    for (let i = 0; i < 200; i++) {
      calls.push(window.__PELMAR__.core.invoke(i % 2 ? 'snapshot' : 'set_max_devices', i % 2 ? {} : { n: i % 99 + 1 })
        .then((v) => (i % 2 ? typeof v.revision : v), (e) => 'rejected: ' + e));
    }
    return await Promise.all(calls);
  )JS");
  ASSERT_TRUE(r.is_array()) << r;
  ASSERT_EQ(r.size(), 200u);
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], i % 2 ? json("number") : json(nullptr)) << i;
}

TEST(Bridge, DeeplyNestedCallsAreRefusedNotFollowed) {
  // Posted as raw text (the page's own JSON.stringify cannot build these). Past 64 levels the
  // application refuses the arguments; far past that the window refuses the call itself instead
  // of writing it out again level by level.
  json r = eval(R"JS(
    const post = (levels) => window.webkit.messageHandlers.pelmar.postMessage(
        '{"cmd":"log","args":{"level":"info","message":' + '['.repeat(levels) + ']'.repeat(levels) + '}}')
      .then((reply) => String(reply));
    return [await post(100), await post(500000)];
  )JS");
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r[0], "0The command's arguments are nested more than 64 levels deep.");
  EXPECT_EQ(r[1], "0the call is nested too deeply to be read");
  // The bridge still answers.
  EXPECT_EQ(invoke("update_status"), (json{{"ok", nullptr}}));
}

std::vector<json> received(const std::string& event) {
  json all = eval("return window.__received;");
  std::vector<json> out;
  for (auto& e : all) {
    if (e["event"] == event) out.push_back(e["payload"]);
  }
  return out;
}

TEST(Bridge, EventsArriveInOrderWithExactPayloadsUnderBursts) {
  eval("window.__received.length = 0;");
  // Text that must arrive as data: markup, quotes, line separators and a byte that is not UTF-8.
  const std::string tricky = "</script><script>alert(1)</script> \"' \\ \xE2\x80\xA8 \xE2\x80\xA9 \xF0\x9F\x8F\x81 \xFF";
  const std::string trickyArrives = "</script><script>alert(1)</script> \"' \\ \xE2\x80\xA8 \xE2\x80\xA9 \xF0\x9F\x8F\x81 \xEF\xBF\xBD";
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &tricky] {
      for (int n = 0; n < kEach; ++n) {
        // Built by hand so that the invalid byte goes out as it is.
        const std::string valid = json(tricky.substr(0, tricky.size() - 1)).dump();
        shell().emit("burst", "{\"t\":" + std::to_string(t) + ",\"n\":" + std::to_string(n) + ",\"s\":" +
                                  valid.substr(0, valid.size() - 1) + "\xFF\"}");
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(wait_until([] { return received("burst").size() >= kThreads * kEach; }))
      << received("burst").size();
  auto got = received("burst");
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const json& p : got) {
    const int t = p["t"], n = p["n"];
    EXPECT_EQ(n, next[t]) << "thread " << t << " out of order";
    next[t] = n + 1;
    EXPECT_EQ(p["s"].get<std::string>(), trickyArrives);
  }
}

TEST(Bridge, LogLinesReachThePageAsTheyWereWritten) {
  eval("window.__received.length = 0;");
  const std::string message = "Bib \"12\" </script> back\\slash\nline \xE2\x80\xA8 sep \xC3\xA9";
  ASSERT_EQ(invoke("log", {{"level", "success"}, {"message", message}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([&] {
    for (auto& p : received("log")) {
      if (p["message"] == message) return true;
    }
    return false;
  }));
  for (auto& p : received("log")) {
    if (p["message"] == message) {
      EXPECT_EQ(p["level"], "success");
      EXPECT_TRUE(p["at"].is_number_integer());
    }
  }
  // Changes reach the page as `changed` with a null payload.
  ASSERT_EQ(invoke("set_max_devices", {{"n", 7}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([] { return !received("changed").empty(); }));
  EXPECT_EQ(received("changed").front(), nullptr);
}

// An event name is data too: quotes, backslashes and a closing call reach the listener as they are.
TEST(Bridge, EventNamesArriveAsData) {
  eval("window.__received.length = 0;");
  const std::string names[] = {"it's", "back\\slash", "'); window.__injected = true; ('", "\"}); x = ({\"",
                               "line\u2028break"};
  for (const auto& name : names) {
    ASSERT_EQ(eval("await window.__PELMAR__.event.listen(" + json(name).dump() +
                   ", (e) => window.__received.push({ event: e.event, payload: e.payload })); return true;"),
              true)
        << name;
  }
  for (const auto& name : names) shell().emit(name, json{{"name", name}}.dump());
  ASSERT_TRUE(wait_until([&] { return eval("return window.__received.length;") == json(std::size(names)); }))
      << eval("return window.__received;");
  json got = eval("return window.__received;");
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(got[i]["event"], names[i]);
    EXPECT_EQ(got[i]["payload"]["name"], names[i]);
  }
  EXPECT_EQ(eval("return window.__injected === undefined;"), true);
}

// ---- another origin in the view --------------------------------------------------------------

// Script message handlers reach any page in the view. A page of another origin (shown past the
// navigation lock, as a flaw elsewhere might) gets no answer from the application or the shell
// and no event.
TEST(ForeignPage, IsNeitherAnsweredNorSentEvents) {
  // Every lookup of an event's listeners is recorded: the bridge looks one up for each event
  // it is handed.
  const std::string html =
      "<!doctype html><script>window.__lookups = []; const get = Map.prototype.get;"
      " Map.prototype.get = function (k) { if (typeof k === 'string') window.__lookups.push(k);"
      " return get.call(this, k); };</script><p>elsewhere</p>";
  auto launched = std::make_shared<std::atomic<int>>(0);
  st::set_uri_launcher(shell(), [launched](const std::string&) -> Status {
    ++*launched;
    return {};
  });
  for (const char* base : {"https://example.org/", "pelmar://loc%61lhost/", "pelmar://elsewhere/",
                           "pelmar://localhost:81/"}) {
    SCOPED_TRACE(base);
    ASSERT_TRUE(st::show_foreign_page(shell(), html, base));
    ASSERT_EQ(eval("return document.body.textContent;"), "elsewhere");
    const std::string marker = std::string("from ") + base;
    json reply = eval(
        "const post = (m) => window.webkit.messageHandlers.pelmar.postMessage(JSON.stringify(m))"
        "  .then((r) => String(r), (e) => 'failed ' + e);"
        "return [await post({ cmd: 'log', args: { level: 'info', message: " + json(marker).dump() + " } }),"
        "        await post({ cmd: 'plugin:app|name', args: {} }),"
        "        await post({ cmd: 'shell|open_link', args: { url: 'https://example.org/' } })];");
    ASSERT_TRUE(reply.is_array()) << reply;
    for (const auto& r : reply) EXPECT_EQ(r, "0calls are only answered for the app's own page");
    EXPECT_EQ(launched->load(), 0);
    for (const auto& e : app()->state()->engine->log().entries()) EXPECT_NE(e.message, marker);

    // An event emitted now is handed over before the next script runs in the view.
    shell().emit("log", "{}");
    ASSERT_TRUE(st::run_on_gtk(shell(), [] {}));
    EXPECT_EQ(eval("return window.__lookups;"), json::array());
  }
  // Back on the app's own page, both work again.
  ASSERT_TRUE(st::load_and_wait(shell(), std::string(shell::kOrigin) + "/index.html"));
  ASSERT_TRUE(wait_until([] { return eval("return window.__ready ? await window.__ready : false;") == true; }));
  EXPECT_EQ(invoke("plugin:app|name"), json({{"ok", "Pelmar App"}}));
  shell().emit("burst", "{\"back\":true}");
  EXPECT_TRUE(wait_until([] { return !received("burst").empty(); }));
  st::set_uri_launcher(shell(), nullptr);
}

// ---- links -----------------------------------------------------------------------------------

// Links meant for a new window (or clicked with Ctrl or Shift) open web, mail and telephone
// addresses with the desktop's default handler; `open_url` keeps to https.
TEST(Links, OpenWithTheDesktopsDefaultHandler) {
  auto mu = std::make_shared<std::mutex>();
  auto opened = std::make_shared<std::vector<std::string>>();
  st::set_uri_launcher(shell(), [mu, opened](const std::string& uri) -> Status {
    std::lock_guard lock(*mu);
    opened->push_back(uri);
    return {};
  });
  auto seen = [mu, opened] {
    std::lock_guard lock(*mu);
    return *opened;
  };
  struct Click {
    const char* href;
    const char* how;  // "blank": target _blank; "ctrl"/"shift": modifier held; "plain"; "handled": page took it
  };
  const Click clicks[] = {
      {"http://example.org/a", "blank"},     {"ftp://example.org/f", "blank"},
      {"https://example.org/b?x=1", "blank"}, {"file:///etc/passwd", "blank"},
      {"mailto:op@example.org", "blank"},    {"https://example.org/plain", "plain"},
      {"tel:+3725550100", "ctrl"},           {"https://example.org/handled", "handled"},
      {"https://example.org/shift", "shift"}, {"javascript:void(0)", "ctrl"},
      {"https://example.org/last", "blank"},
  };
  const std::vector<std::string> expected = {"http://example.org/a", "https://example.org/b?x=1",
                                             "mailto:op@example.org", "tel:+3725550100",
                                             "https://example.org/shift", "https://example.org/last"};
  for (const Click& c : clicks) {
    SCOPED_TRACE(c.href);
    const std::string how = c.how;
    const std::string script =
        "const a = document.createElement('a'); a.href = " + json(c.href).dump() + "; a.textContent = 'x';" +
        (how == "blank" || how == "handled" ? " a.target = '_blank';" : "") +
        (how == "handled" ? " a.addEventListener('click', (e) => e.preventDefault());" : "") +
        " document.body.append(a);"
        " a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ctrlKey: " +
        (how == "ctrl" ? "true" : "false") + ", shiftKey: " + (how == "shift" ? "true" : "false") +
        " })); a.remove(); return true;";
    ASSERT_EQ(eval(script), true);
  }
  // The handler's calls are answered in order: once the last one is in, so is every earlier one.
  ASSERT_TRUE(wait_until([&] { return seen().size() >= expected.size(); })) << json(seen());
  EXPECT_EQ(eval("return 1;"), 1);
  EXPECT_EQ(seen(), expected);

  // The shell takes only those schemes, whoever asks; `open_url` keeps its own rule.
  EXPECT_EQ(invoke("shell|open_link", {{"url", "file:///etc/passwd"}}),
            (json{{"err", "only web, mail and telephone links are opened"}, {"type", "string"}}));
  EXPECT_EQ(invoke("open_url", {{"url", "mailto:op@example.org"}}),
            (json{{"err", "only https links open from the app"}, {"type", "string"}}));
  EXPECT_EQ(invoke("open_url", {{"url", "https://example.org/help"}}), (json{{"ok", nullptr}}));
  auto all = seen();
  EXPECT_EQ(all.size(), expected.size() + 1);
  EXPECT_EQ(all.back(), "https://example.org/help");
  st::set_uri_launcher(shell(), nullptr);
}

// ---- navigation ------------------------------------------------------------------------------

TEST(Navigation, ForeignAddressesAreRefusedAndThePageStays) {
  const std::string page = st::current_uri(shell());
  ASSERT_EQ(page.rfind("pelmar://localhost/", 0), 0u) << page;
  eval("window.__marker = 'still here';");
  for (const char* uri : {"https://example.com/", "http://127.0.0.1:9/", "http://localhost/", "file:///etc/passwd",
                          "data:text/html,<p>hi</p>", "about:blank", "pelmar://elsewhere/index.html",
                          "pelmar://localhost:81/index.html", "pelmar://loc%61lhost/index.html"}) {
    SCOPED_TRACE(uri);
    const int before = st::window_state(shell()).refused_navigations;
    ASSERT_TRUE(st::load_uri(shell(), uri));
    EXPECT_TRUE(wait_until([&] { return st::window_state(shell()).refused_navigations > before; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(st::current_uri(shell()), page);
    EXPECT_EQ(eval("return window.__marker;"), "still here");
    EXPECT_EQ(invoke("plugin:app|name"), json({{"ok", "Pelmar App"}}));
  }
  // From the page: a new window, a foreign link and a script navigation.
  // No window opens from script.
  EXPECT_EQ(eval("return window.open('https://example.com/', '_blank') === null;"), true);
  for (const char* script : {"const a = document.createElement('a'); a.href = 'https://example.com/x';"
                             " document.body.append(a); a.click(); return true;",
                             "setTimeout(() => location.assign('https://example.com/y'), 0); return true;"}) {
    SCOPED_TRACE(script);
    const int before = st::window_state(shell()).refused_navigations;
    eval(script);
    EXPECT_TRUE(wait_until([&] { return st::window_state(shell()).refused_navigations > before; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(st::current_uri(shell()), page);
    EXPECT_EQ(eval("return window.__marker;"), "still here");
    EXPECT_EQ(invoke("plugin:app|name"), json({{"ok", "Pelmar App"}}));
  }
}

// ---- the page files through the view ---------------------------------------------------------

TEST(Assets, ServedThroughTheViewWithTheirMediaTypesAndPolicy) {
  const fs::path root = fs::path(PELMAR_TEST_SOURCE_DIR) / PELMAR_WINDOW_TEST_PAGE_DIR;
  std::set<std::string> nonces;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(e.path(), root).generic_string();
    SCOPED_TRACE(key);
    ASSERT_TRUE(st::load_and_wait(shell(), std::string(shell::kOrigin) + key));
    auto res = st::main_resource(shell());
    ASSERT_TRUE(res) << res.error();
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::string ext = e.path().extension().string();
    if (ext == ".html") {
      // The nonces are fresh on every delivery; the page's reaction to the policy is checked below.
      EXPECT_EQ(res->media_type, "text/html");
      const size_t n = res->body.find("nonce=\"");
      if (n != std::string::npos) {
        const std::string nonce = res->body.substr(n + 7, res->body.find('"', n + 7) - n - 7);
        EXPECT_TRUE(nonces.insert(nonce).second);
      }
    } else {
      EXPECT_EQ(res->body, bytes);
      const std::map<std::string, std::string> kinds = {
          {".js", "text/javascript"}, {".png", "image/png"}, {".svg", "image/svg+xml"}, {".txt", "text/plain"}};
      EXPECT_EQ(res->media_type, kinds.at(ext));
    }
  }
  // Unknown paths are not found; then back to the page.
  ASSERT_TRUE(st::load_and_wait(shell(), std::string(shell::kOrigin) + "/no/such/file.js"));
  ASSERT_TRUE(st::load_and_wait(shell(), std::string(shell::kOrigin) + "/index.html"));
  EXPECT_TRUE(wait_until([] { return eval("return window.__ready ? await window.__ready : false;") == true; }));
}

TEST(Page, ModuleRunsUnderThePolicyWithoutViolations) {
  EXPECT_EQ(eval("return [window.__classicRan === true, window.__moduleRan === true];"), json({true, true}));
  EXPECT_EQ(eval("return window.__violations;"), json::array());
  // The policy is in force: no eval, no inline script.
  EXPECT_EQ(eval("try { eval('1'); return 'eval ran'; } catch (e) { return 'blocked'; }"), "blocked");
  // A style element without the delivery's nonce and an inline script are refused.
  json v = eval(R"JS(
    window.__violations.length = 0;
    const style = document.createElement('style');
    style.textContent = '#probe { color: rgb(9, 9, 9); }';
    document.head.append(style);
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.append(script);
    await new Promise((r) => setTimeout(r, 0));
    return [getComputedStyle(document.getElementById('probe')).color, window.__inlineRan === true,
            window.__violations.map((x) => x.split(' ')[0]).sort()];
  )JS");
  EXPECT_EQ(v, json({"rgb(1, 2, 3)", false, json({"script-src-elem", "style-src-elem"})})) << v;
  eval("window.__violations.length = 0; return true;");
  // A style written by script in an attribute is what the policy blocks; styles in the
  // nonce'd elements apply.
  EXPECT_EQ(eval("return getComputedStyle(document.getElementById('probe')).color;"), "rgb(1, 2, 3)");
}

// What the page never uses is closed: a base address and form targets are refused, while its
// dialogs' forms still close them.
TEST(Page, PolicyClosesBaseAddressAndFormTargets) {
  json v = eval(R"JS(
    window.__violations.length = 0;
    window.__stay = true;
    const before = document.baseURI;
    const base = document.createElement('base');
    base.href = 'https://example.org/';
    document.head.append(base);
    const dialog = document.createElement('dialog');
    dialog.innerHTML = '<form method="dialog"><button value="done">OK</button></form>';
    document.body.append(dialog);
    dialog.showModal();
    dialog.querySelector('button').click();
    const form = document.createElement('form');
    form.method = 'post';
    form.action = 'https://example.org/collect';
    document.body.append(form);
    form.submit();
    return [document.baseURI === before, dialog.open, dialog.returnValue];
  )JS");
  EXPECT_EQ(v, json({true, false, "done"})) << v;
  EXPECT_TRUE(wait_until([] {
    json got = eval("return window.__violations.map((x) => x.split(' ')[0]).sort();");
    return got == json({"base-uri", "form-action"});
  })) << eval("return window.__violations;");
  EXPECT_EQ(eval("return window.__stay === true;"), true);  // the form did not take the page away
}

// The process is replaced by a new start of the program, whose own status is the outcome: it
// must come up as the running instance (the name was released) with its window and page.
TEST(Restart, EndsTheLoopThenStartsTheProgramAnew) {
  if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1) GTEST_SKIP() << "runs on its own";
  setenv("PELMAR_TEST_RESTARTED", "1", 1);
  app()->desktop().restart();
  // Waiting for the exec; should the loop end without it, the program fails (see window_main).
  std::this_thread::sleep_for(std::chrono::minutes(10));
  FAIL() << "the program was not started anew";
}

}  // namespace
}  // namespace pelmar::window_test
