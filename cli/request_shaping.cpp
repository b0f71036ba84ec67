/*
 * Reads and rewrites a request head while it is still raw text, and answers questions about the
 * parsed request that decide its route and whether its connection closes. Nothing is kept between
 * calls. The two functions that edit `received` may shorten the head and so move the bytes behind
 * it; a caller must go on with the size they return, not the old one.
 */
#include "cli/request_shaping.hpp"

#include <algorithm>

#include "core/base/text.hpp"

namespace pelmar {

void for_each_header_line(std::string_view head, const HeaderLineFn& fn) {
  // Header lines only: the request line may hold anything.
  for (size_t start = head.find('\n'); start != std::string_view::npos && ++start < head.size();) {
    const size_t end = head.find('\n', start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end + 1 - start);
    if (line == "\r\n") return;
    std::string_view field = line;
    if (field.ends_with('\n')) field.remove_suffix(1);
    if (field.ends_with('\r')) field.remove_suffix(1);
    if (const size_t colon = field.find(':'); colon != std::string_view::npos) {
      fn(line, field.substr(0, colon), field.substr(colon + 1));
    }
    // `start` now stands on a line feed, which the loop's condition steps past; without one it is
    // npos and the loop ends.
    start = end;
  }
}

bool library_reads_body(const httplib::Request& req) {
  // The methods the library reads a body for before routing, whether or not a route takes them.
  const std::string& m = req.method;
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "PRI";
}

bool has_unread_body(const httplib::Request& req) {
  if (library_reads_body(req)) return false;
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  // Only an exact "0" counts as no body: "00" is taken for an announced one, which costs no more
  // than the connection.
  return !length.empty() && length != "0";
}

std::string_view trim_ows(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool asks_to_close(const httplib::Request& req) {
  const auto [first, last] = req.headers.equal_range("Connection");
  for (auto it = first; it != last; ++it)
    for (const std::string& token : split_fields(it->second, ','))
      if (ascii_iequals(trim_ows(token), "close")) return true;
  return false;
}

size_t collapse_request_line_blanks(std::string& received, size_t head_size) {
  const size_t end = std::string_view(received).substr(0, head_size).find('\n');
  // The library measures the line with its line end.
  if (end == std::string_view::npos || end + 1 > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) return head_size;
  auto blank = [&](size_t i) { return received[i] == ' ' || received[i] == '\t'; };
  std::string line;
  bool changed = false;
  for (size_t i = 0; i < end;) {
    if (!blank(i)) {
      line += received[i++];
      continue;
    }
    size_t j = i;
    bool space = false;
    for (; j < end && blank(j); ++j) space = space || received[j] == ' ';
    // A run of tabs alone is copied unchanged, since the library does not split there.
    if (space) {
      line += ' ';
      changed = changed || j - i > 1;
    } else {
      line.append(received, i, j - i);
    }
    i = j;
  }
  if (!changed) return head_size;
  received.replace(0, end, line);
  return head_size - (end - line.size());
}

const Route* find_route(const std::vector<Route>& routes, std::string_view method, std::string_view path) {
  // HEAD is looked up as GET, so a route registered under HEAD itself would never match.
  const std::string_view as = method == "HEAD" ? "GET" : method;
  for (const Route& r : routes) {
    if (r.method != as) continue;
    if (r.match == PathMatch::exact ? path == r.path : path.starts_with(r.path)) return &r;
  }
  return nullptr;
}

size_t drop_range_fields(std::string& received, size_t head_size) {
  const std::string_view head(received.data(), std::min(head_size, received.size()));
  std::string kept;
  size_t copied = 0;  // of the head, up to here kept or dropped
  for_each_header_line(head, [&](std::string_view line, std::string_view name, std::string_view) {
    if (!ascii_iequals(trim_ws(name), "Range")) return;
    const size_t at = static_cast<size_t>(line.data() - head.data());
    kept.append(head.substr(copied, at - copied));
    copied = at + line.size();
  });
  // Zero means nothing was dropped: the request line comes first, so a dropped line ends past
  // zero.
  if (copied == 0) return head.size();
  kept.append(head.substr(copied));
  // Taken before the bytes after the head are appended, so it counts the head alone.
  const size_t size = kept.size();
  kept.append(received, head.size());
  // `head` views the old buffer and must not be used after this.
  received = std::move(kept);
  return size;
}

}  // namespace pelmar
