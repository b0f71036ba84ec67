// Received bytes of any kind through the line assembler, the frame check and the field readers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/link/device_time.hpp"
#include "core/link/frame.hpp"
#include "core/link/link.hpp"
#include "core/link/modem.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_frame(std::string_view line) {
  auto fields = pelmar::parse_frame(line);
  if (!fields) {
    (void)fields.error().text();
    return;
  }
  check(!fields->empty());
  // A payload that passed the check frames and parses back to the same fields.
  std::string payload;
  for (size_t i = 0; i < fields->size(); ++i) {
    if (i > 0) payload.push_back('\t');
    payload += (*fields)[i];
  }
  auto again = pelmar::parse_frame(pelmar::format_frame(payload));
  check(again.ok() && *again == *fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  check_frame(in);

  pelmar::LineAssembler lines;
  for (size_t i = 0; i < size; ++i) {
    if (!lines.push(data[i])) {
      check(lines.pending() <= pelmar::LineAssembler::kMaxLine);
      continue;
    }
    std::string_view line = lines.line();
    check(line.size() >= 2 && line.size() <= pelmar::LineAssembler::kMaxLine + 1);
    check(line.substr(line.size() - 2) == "\r\n");
    check_frame(line);
  }

  const std::string text = pelmar::decode_utf8_lossy(in);
  check(pelmar::decode_utf8_lossy(text) == text);  // the result is valid UTF-8
  (void)pelmar::parse_number(text);
  (void)pelmar::parse_device_time(text, pelmar::LocalDate{2025, 6, 10});
  (void)pelmar::find_modem_reply(pelmar::latin1_to_utf8(in));
  (void)pelmar::parse_network_reply(in);
  return 0;
}
