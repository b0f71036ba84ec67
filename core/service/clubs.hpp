// The user's clubs at the timing service: the CSV club list, a club's device PIN and the club
// identifier found in a text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/service/service.hpp"

namespace pelmar {

struct AuthState;

struct Club {
  std::string uuid;  // the list's item_id
  std::string name;
  bool operator==(const Club&) const = default;
};

// GET "{}/Club" as "text/x-q7-api-list", then parse_club_list.
Result<std::vector<Club>> fetch_club_list(const ServiceConfig& service, const std::string& access_token);
// The CSV body: header row naming "name" and "item_id", clubs sorted by lower-cased name.
Result<std::vector<Club>> parse_club_list(const std::string& body);
// Full Unicode lower-case mapping of UTF-8 text (invalid bytes become U+FFFD).
std::string unicode_lower(const std::string& text);

struct ClubPin {
  std::string name;
  std::string pin;
};

// The club's name and device PIN, with the stored login's access token (refreshed under the
// tokens lock when it is about to expire). Blocking; logs nothing, stores nothing.
Result<ClubPin> fetch_club_pin(AuthState& auth, const std::string& uuid,
                               const ServiceConfig& service = default_service_config());

// The first club identifier found in the text, in lower-case 8-4-4-4-12 form.
std::optional<std::string> find_club_id(const std::string& text);

}  // namespace pelmar
