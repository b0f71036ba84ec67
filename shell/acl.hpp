// The check of the page's calls to the shell's own operations ("plugin:<plugin>|<command>")
// against the program's allow-list. Application commands (names without the prefix) are not
// checked here: they go to the application's dispatcher.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace pelmar::shell {

struct Grant {
  std::vector<std::string> windows;   // glob patterns over the calling window's label
  std::vector<std::string> webviews;  // glob patterns over the calling web view's label
  bool local_only = true;             // only the embedded page
};

struct AllowList {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
};

inline constexpr std::string_view kPluginPrefix = "plugin:";

bool is_plugin_command(std::string_view name);

// Glob match with "*" (any run, "/" included) and "?" (one byte).
bool glob_match(std::string_view pattern, std::string_view text);

// Success when the list grants the call and no deny entry matches it; otherwise the error
// "Command {} not allowed by ACL".
Status check_plugin_call(const AllowList& list, std::string_view command, std::string_view window_label,
                         std::string_view webview_label, bool local_content);

std::string not_allowed_text(std::string_view command);

}  // namespace pelmar::shell
