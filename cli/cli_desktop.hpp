// The desktop as pelmar-cli offers it: no window, no clipboard, no restart; links open with
// xdg-open. pelmar-cli checks for no updates, so it never has one to install.
#pragma once

#include "app/app.hpp"
#include "core/base/spawn.hpp"

namespace pelmar {

inline constexpr const char* kCliNoClipboard = "The clipboard is not available in pelmar-cli.";

class CliDesktop : public Desktop {
 public:
  std::shared_ptr<MainWindow> main_window() override { return nullptr; }
  Status copy_text(const std::string&) override;
  Status open_url(const std::string& url) override;
  void restart() override {}
};

}  // namespace pelmar
