// The desktop as pelmar-cli offers it: no window, no clipboard, no updater; links open with
// xdg-open.
#pragma once

#include "app/app.hpp"
#include "core/spawn.hpp"

namespace pelmar {

inline constexpr const char* kCliNoClipboard = "The clipboard is not available in pelmar-cli.";
inline constexpr const char* kCliNoUpdater = "pelmar-cli does not install updates.";

class CliDesktop final : public Desktop {
 public:
  std::shared_ptr<MainWindow> main_window() override { return nullptr; }
  Status copy_text(const std::string&) override;
  Status open_url(const std::string& url) override;
  Status install_update(const PendingUpdate&) override;
  void restart() override {}
};

}  // namespace pelmar
