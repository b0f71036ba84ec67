// The application's identity and its per-user data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.hpp"

namespace pelmar {

// The reverse-domain identifier: the maker's web domain reversed, then the product word.
inline constexpr const char* kAppIdentifier = "app.tarvik.pelmar";

// XDG_DATA_HOME when it is an absolute path, otherwise ".local/share" in the home directory,
// followed by the identifier. Fails when neither gives a directory.
Result<std::filesystem::path> app_data_dir(const std::optional<std::string>& xdg_data_home,
                                           const std::optional<std::string>& home);

}  // namespace pelmar
