// What the window tests share: the running shell and application, script evaluation in the
// real view, and waiting for conditions with generous deadlines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "shell/shell.hpp"
#include "tests/support/shell_testing.hpp"

namespace pelmar::window_test {

shell::Shell& shell();
std::shared_ptr<App> app();

// Evaluates the async function body in the page; its value as JSON.
nlohmann::json eval(const std::string& body);

// Calls a command through the page's bridge; {"ok": value} or {"err": what the promise rejected
// with, "type": its typeof}.
nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

// Polls the condition until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Runs a program (argument vector) and returns its exit status and standard output.
struct Ran {
  int status = -1;
  std::string out;
};
Ran run_program(const std::vector<std::string>& argv);

// Lets the simulated timers make `n` more records (offline build only; elsewhere they make one
// every few seconds by themselves).
void release_simulated_records(int n);

// The X11 id of the main window, as text for the X tools.
std::string window_id();

// Replaces the fake desktop portal's colour-scheme setting and announces the change.
void set_portal_color_scheme(uint32_t scheme);

}  // namespace pelmar::window_test
