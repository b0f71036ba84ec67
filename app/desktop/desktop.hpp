// The desktop program: the application around the shell's window. `run_desktop` builds the
// shell configuration, the shell and the application handle, and runs the event loop; the
// exit handler shuts the engine down when the loop has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "shell/shell.hpp"

namespace pelmar {

// What the program's entry and the window tests choose.
struct DesktopOptions {
  const shell::AssetSet* assets = nullptr;
  shell::Icon icon;
  std::function<SetupOptions()> setup_options = SetupOptions::from_environment;
  // Added after the shell's own page scripts (tests).
  std::vector<std::string> extra_page_scripts;
  // Called on the GTK thread once set-up succeeded and the page load began (tests).
  std::function<void(shell::Shell&, const std::shared_ptr<App>&)> on_ready;
};

// The exit handler: the engine shut down (stores saved), then a pending update verified and
// installed; failures of the update are dropped.
void on_run_exit(App& app);

// Runs the program; returns its exit status.
int run_desktop(int argc, char** argv, DesktopOptions options);

}  // namespace pelmar
