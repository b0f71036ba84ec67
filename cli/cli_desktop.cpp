/*
 * Copying fails with a fixed message, while links go to the shared browser opener.
 */
#include "cli/cli_desktop.hpp"

#include "core/service/auth.hpp"

namespace pelmar {

Status CliDesktop::copy_text(const std::string&) { return fail(kCliNoClipboard); }

Status CliDesktop::open_url(const std::string& url) { return open_in_browser(url); }

}  // namespace pelmar
