// The page's 26 commands: name recognition, argument reading, and the answer, given exactly
// once through the reply callback. Ten commands run as tasks on the application's runtime; the
// others run to the end inside the dispatch call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace pelmar {

class App;

// Success carries the answer as JSON text ("null" when there is nothing to return); failure
// carries the error text the page shows.
using Reply = std::function<void(Result<std::string>)>;

// Answers a recognised command (at once, or from its task) and returns true. An unknown name
// is not answered: the caller answers "Command {} not found" itself.
bool dispatch_command(const std::shared_ptr<App>& app, const std::string& name, const nlohmann::json& args,
                      Reply reply);

// Whether the name is one of the 26 commands (exact, case-sensitive).
bool is_command(std::string_view name);
// Whether the command runs as a task on the runtime.
bool is_async_command(std::string_view name);

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

}  // namespace pelmar
