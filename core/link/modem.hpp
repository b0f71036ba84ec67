// The radio modem's AT command mode on an open link: reading and programming its network
// number. While an exchange runs the link's command-mode flag is set: the reader thread feeds
// the reply buffer instead of the line sink, and the poll loop sends nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace pelmar {

class Link;

inline constexpr std::chrono::milliseconds kModemGuardTime{2500};
inline constexpr std::chrono::milliseconds kModemEnterTimeout{3000};
inline constexpr std::chrono::milliseconds kModemCommandTimeout{2000};
// Interval between looks into the reply buffer; the guard time is slept in steps of it too. Every
// look also checks the link: a closed link ends the exchange at once with "the port is closed".
inline constexpr std::chrono::milliseconds kModemReplyPoll{20};

// Sends one command and waits for its one-line reply (trimmed). Lines that start with "{" are
// timer frames that arrived meanwhile and are skipped. The time-out is judged after the look:
// a reply found at the first look at or past it is still taken.
Result<std::string> modem_command(Link& link, std::string_view command, std::chrono::milliseconds timeout,
                                  Clock& clock);

// Reads the modem's network number (its reply is hexadecimal).
Result<uint32_t> query_network(Link& link, Clock& clock);

// Programs the modem's network number and checks it back.
Status set_network(Link& link, uint32_t network, Clock& clock);

// The first finished reply line in a reply buffer, trimmed; none while there is none.
std::optional<std::string> find_modem_reply(std::string_view buffer);

// A network number reply read as hexadecimal: the whole reply ("+" allowed in front), else its
// leading hex digits; none when neither reads or the value needs more than 32 bits.
std::optional<uint32_t> parse_network_reply(std::string_view reply);

}  // namespace pelmar
