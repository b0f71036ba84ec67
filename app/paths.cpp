/*
 * Chooses the data directory from two optional values without touching the file system.
 */
#include "app/paths.hpp"

namespace pelmar {

Result<std::filesystem::path> app_data_dir(const std::optional<std::string>& xdg_data_home,
                                           const std::optional<std::string>& home) {
  // An empty or relative value is passed over, not refused. With only home set to "/home/user" the
  // result is "/home/user/.local/share/app.tarvik.pelmar".
  if (xdg_data_home && !xdg_data_home->empty() && std::filesystem::path(*xdg_data_home).is_absolute()) {
    return std::filesystem::path(*xdg_data_home) / kAppIdentifier;
  }
  if (home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / ".local" / "share" / kAppIdentifier;
  }
  return fail("unknown path: the home directory could not be found");
}

}  // namespace pelmar
