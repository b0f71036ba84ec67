// What the HTTP library is kept from doing for a request, by changing its head before the
// library reads it, by choosing the route ourselves and by deciding what becomes of the
// connection after the answer. Its bounds:
// - Range fields never reach the library, which would build one copy of the answer for each
//   range a head names (thousands fit in one);
// - in the request line every run of blanks that holds a space becomes one space before the
//   library splits the line, which costs it time in the square of such a run's length;
// - a path past kMaxPathBytes (256) is answered 414 before anything matches it;
// - routes are chosen by exact path or prefix, in one pass over the path; the library, which
//   would match the path against a regular expression for each route (recursing once per
//   character), is handed a fixed name in its place;
// - a request no route takes is answered 404 before any of its body is read;
// - a request that announced a body the library does not read for its method has its
//   connection closed after the answer, so those bytes never run as a request of their own;
// - a request with a `close` token in a Connection field has its connection closed after the
//   answer: the library looks only for a first field that is exactly "close".
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace pelmar {

// Calls fn(line, name, value) for each header line of a request head, up to the empty line that
// ends it: `line` whole with its line end, `name` what stands before its first colon and `value`
// what follows it, both as they are. Lines without a colon are passed over, as the library
// passes them over.
using HeaderLineFn = std::function<void(std::string_view line, std::string_view name, std::string_view value)>;
void for_each_header_line(std::string_view head, const HeaderLineFn& fn);

// Whether the library reads a request's body: for POST, PUT, PATCH, DELETE and PRI, and never for
// the other methods it knows (GET, HEAD, OPTIONS, CONNECT, TRACE), whatever their head announces.
bool library_reads_body(const httplib::Request& req);

// Whether the request announced a body that the library does not read for its method.
bool has_unread_body(const httplib::Request& req);

// Without the spaces and tabs that may stand around the parts of a header or a policy. A view of
// a string about to be destroyed would outlive it: such a call does not build.
std::string_view trim_ows(std::string_view s);
template <class S> requires std::same_as<S, std::string> std::string_view trim_ows(S&&) = delete;

// Whether the request asks for its connection to be closed after the answer: a Connection field
// holds the token `close`, in any letter case, alone or among other comma-separated tokens.
bool asks_to_close(const httplib::Request& req);

// Replaces every run of spaces and tabs in the request line that holds a space with one space,
// in the head that takes the first head_size bytes of `received`; returns the head's new size.
// The library splits the line at each space and trims blanks from the parts, skipping empty
// ones, so it reads the line as before, at a cost in proportion to its length. A line the
// library refuses as too long (414) is left as it is.
size_t collapse_request_line_blanks(std::string& received, size_t head_size);

// A decoded path longer than this is answered 414 before any route is looked for: the page's
// longest file name is under 40 bytes.
inline constexpr size_t kMaxPathBytes = 256;

// How a route's path is compared with a request's decoded path.
enum class PathMatch { exact, prefix };

// A route's handler, with the request's decoded path: the library's request holds a fixed name
// in its place (see GuardedServer).
using RouteHandler = std::function<void(const httplib::Request& req, std::string_view path, httplib::Response& res)>;
// The same for a handler that reads the request's body itself.
using ReadingRouteHandler = std::function<void(const httplib::Request& req, std::string_view path,
                                               httplib::Response& res, const httplib::ContentReader& reader)>;

struct Route {
  std::string method;  // a GET route also takes HEAD
  std::string path;
  PathMatch match = PathMatch::exact;
  RouteHandler handler;         // called once the library has read the body, if the method has one
  ReadingRouteHandler reading;  // or, when set, called before, to read the body itself
};

// The first of the routes that takes the method and the decoded path, or none.
const Route* find_route(const std::vector<Route>& routes, std::string_view method, std::string_view path);

// Removes the header lines named Range (in any case, with blanks before the colon) from the head
// that takes the first head_size bytes of `received`; returns the head's new size.
size_t drop_range_fields(std::string& received, size_t head_size);

}  // namespace pelmar
