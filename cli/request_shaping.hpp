// What the HTTP library is kept from doing for a request, by changing its head before the
// library reads it and by deciding what becomes of the connection after the answer:
// - Range fields never reach the library, which would build one copy of the answer for each
//   range a head names (thousands fit in one);
// - a request that announced a body the library does not read for its method has its
//   connection closed after the answer, so those bytes never run as a request of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace pelmar {

// Calls fn(line, name, value) for each header line of a request head, up to the empty line that
// ends it: `line` whole with its line end, `name` what stands before its first colon and `value`
// what follows it, both as they are. Lines without a colon are passed over, as the library
// passes them over.
using HeaderLineFn = std::function<void(std::string_view line, std::string_view name, std::string_view value)>;
void for_each_header_line(std::string_view head, const HeaderLineFn& fn);

// Whether the library reads a request's body: for every method but GET, HEAD and OPTIONS.
bool library_reads_body(const httplib::Request& req);

// Whether the request announced a body that the library does not read for its method.
bool has_unread_body(const httplib::Request& req);

// Removes the header lines named Range (in any case, with blanks before the colon) from the head
// that takes the first head_size bytes of `received`; returns the head's new size.
size_t drop_range_fields(std::string& received, size_t head_size);

}  // namespace pelmar
