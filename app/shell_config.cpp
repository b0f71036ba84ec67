/*
 * Fills the shell's context from compiled-in constants plus the asset set and window icon the
 * caller passes in.
 */
#include "app/shell_config.hpp"

#include "app/paths.hpp"
#include "app/permissions.hpp"
#include "core/base/types.hpp"
#include "shell/page_scripts.hpp"

namespace pelmar {

shell::Context build_shell_context(const shell::AssetSet& assets, shell::Icon window_icon) {
  shell::Context c;
  c.identifier = kAppIdentifier;
  c.product_name = kProductName;
  c.version = kAppVersion;
  c.window.label = "main";
  c.window.url = "index.html";
  c.window.title = kProductName;
  c.window.width = 460;
  c.window.height = 640;
  c.window.min_width = 340;
  c.window.min_height = 380;
  c.window.maximizable = false;
  c.window.background = shell::Rgba{0x17, 0x19, 0x1c, 255};
  c.csp = kPageCsp;
  // Only the address is stored, so the asset set must outlive the context and its copies.
  c.assets = &assets;
  c.icon = window_icon;
  c.permissions = page_allow_list();
  c.page_scripts = shell::default_page_scripts();
  return c;
}

}  // namespace pelmar
