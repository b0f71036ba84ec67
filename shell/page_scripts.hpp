// The scripts the shell adds to every page at document start: the global bridge object
// `window.__PELMAR__` (core.invoke, event.listen) and the page functions of the clipboard,
// opener and updater plugins, each of which adds its member to the bridge object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar::shell {

// The name of the script message handler that carries the page's calls.
inline constexpr const char* kMessageHandlerName = "pelmar";

// The call through which the opener's link-click handler hands a link to the shell, which opens
// web, mail and telephone addresses with the desktop's default handler. Not an application
// command: it never reaches the dispatcher.
inline constexpr const char* kOpenLinkCall = "shell|open_link";

// The bridge script first, then the clipboard, opener and updater scripts.
std::vector<std::string> default_page_scripts();

// The body of the function that hands one event to the page; its arguments are `event` (the
// name) and `payload` (JSON text).
extern const std::string_view kDeliverEventBody;

}  // namespace pelmar::shell
