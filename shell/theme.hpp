// The window's theme, as the application asks for it. No GTK here: the application's commands
// name it too.
#pragma once

#include <cstdint>

namespace pelmar::shell {

enum class Theme : uint8_t { Light, Dark, System };

}  // namespace pelmar::shell
