// The page's permissions: of the shell's own operations the page gets the default core set,
// only in the window "main" and only for the embedded page; nothing of the clipboard, opener or
// updater plugins. Application commands are not in the table: they all go to the dispatcher.
#pragma once

#include <string_view>
#include <vector>

#include "shell/acl.hpp"

namespace pelmar {

// The 92 granted keys ("plugin:<plugin>|<command>").
const std::vector<std::string_view>& granted_shell_operations();

// The resolved allow-list: every granted key with the one grant {window "main", local only}.
shell::AllowList page_allow_list();

}  // namespace pelmar
