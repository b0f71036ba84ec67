// pelmar-app: the desktop program. The window shows the page built into this file; the core
// runs against the real modem, or the simulated one with PELMAR_SIMULATE=1.
#include <cstdio>
#include <cstdlib>

#include "app/desktop/desktop.hpp"
#include "core/base/descriptors.hpp"

const pelmar::shell::AssetSet& pelmar_page_assets();
pelmar::shell::Icon pelmar_window_icon();

int main(int argc, char** argv) {
  // The window, its web view and the core share one descriptor limit; the soft one is often far
  // below what the system allows.
  pelmar::raise_descriptor_limit();
  pelmar::DesktopOptions options;
  options.assets = &pelmar_page_assets();
  options.icon = pelmar_window_icon();
  const int status = pelmar::run_desktop(argc, argv, std::move(options));
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the core may still be winding down; leave without running destructors under them.
  std::_Exit(status);
}
