// The page's 26 commands: name recognition, argument reading, and the answer, given exactly
// once through the reply callback. Ten commands run as tasks on the application's runtime; the
// others run to the end inside the dispatch call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.hpp"

namespace pelmar {

class App;

// Success carries the answer as JSON text ("null" when there is nothing to return); failure
// carries the error text the page shows.
using Reply = std::function<void(Result<std::string>)>;

// Answers a recognised command (at once, or from its task) and returns true. An unknown name
// is not answered: the caller answers "Command {} not found" itself. Arguments nested deeper than
// kMaxArgsDepth answer args_too_deep_text() and run nothing.
bool dispatch_command(const std::shared_ptr<App>& app, const std::string& name, const nlohmann::json& args,
                      Reply reply);

// Arguments nested deeper than this many levels (the arguments object itself is the first) are
// refused before anything copies them: copying and writing JSON recurse once per level.
inline constexpr size_t kMaxArgsDepth = 64;
// "The command's arguments are nested more than 64 levels deep."
std::string args_too_deep_text();
// Argument text holding more values than this is refused before it is parsed: no command takes
// more than a handful, and each parsed value costs some 100 bytes, so a body of many small
// values ({"a":[{},{},…]}) would take forty times its size while it is read.
inline constexpr size_t kMaxArgsValues = 4096;
// "The command's arguments hold more than 4096 values."
std::string args_too_many_values_text();

// Reads a command's arguments from JSON text as the page sends them: decoded as lossy UTF-8,
// its nesting and its number of values checked on the text, and an object required. An empty
// text is no arguments ({}).
Result<nlohmann::json> parse_command_args(std::string_view text);

// Whether the name is one of the 26 commands (exact, case-sensitive).
bool is_command(std::string_view name);
// Whether the command runs as a task on the runtime.
bool is_async_command(std::string_view name);

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

}  // namespace pelmar
