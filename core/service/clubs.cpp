/*
 * Fetches the clubs and a single club's device PIN from the service, and picks club IDs out of
 * pasted text. The list arrives as CSV: fetch_club_list checks its encoding, and parse_club_list
 * reads it with CsvReader, finds the columns by header name and sorts by lowercased name. The PIN
 * request takes its access token from the shared AuthState, while the list request is given one by
 * its caller.
 */
#include "core/service/clubs.hpp"

#include <fmt/format.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/service/auth.hpp"

namespace pelmar {

namespace {

// An RFC 4180 reader that is lenient the way service lists need: records end at CR LF, LF or
// CR; quoted fields may hold separators and line breaks; empty lines between records are
// skipped; records may differ in length. Text that is valid UTF-8 gives it no cause for an error.
class CsvReader {
 public:
  // Keeps a reference, so the text must outlive the reader; parse_club_list holds it in a local
  // variable for that reason.
  explicit CsvReader(const std::string& text) : s_(text) {}

  // Reads the header row: the first line as it stands, so an empty first line is an empty
  // header. False when there is no text at all.
  bool header(std::vector<std::string>& fields) {
    fields.clear();
    if (pos_ >= s_.size()) return false;
    return read_record(fields);
  }

  // Reads the next record, skipping empty lines; false at the end.
  bool next(std::vector<std::string>& fields) {
    fields.clear();
    while (pos_ < s_.size() && (s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    if (pos_ >= s_.size()) return false;
    return read_record(fields);
  }

 private:
  bool read_record(std::vector<std::string>& fields) {
    std::string field;
    bool quoted = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (quoted) {
        if (c == '"') {
          // A doubled quote inside quotes stands for one: "a""b" is read as a"b. Any other quote
          // ends the quoted part, and text after it still joins the field.
          if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
            field += '"';
            pos_ += 2;
          } else {
            quoted = false;
            ++pos_;
          }
        } else {
          field += c;
          ++pos_;
        }
        continue;
      }
      // A quote opens a quoted part only at the start of a field; in a"b it is ordinary text.
      if (c == '"' && field.empty() && !after_quote_) {
        quoted = true;
        after_quote_ = true;
        ++pos_;
      } else if (c == ',') {
        fields.push_back(std::move(field));
        // A moved-from string has no guaranteed content, so it is cleared before the next field.
        field.clear();
        after_quote_ = false;
        ++pos_;
      } else if (c == '\r' || c == '\n') {
        ++pos_;
        if (c == '\r' && pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
        break;
      } else {
        field += c;
        ++pos_;
      }
    }
    // The last field has no comma after it and is added here, also when the text ends without a
    // line break. "a," therefore gives two fields, the second empty, and an unclosed quote runs to
    // the end of the text.
    fields.push_back(std::move(field));
    after_quote_ = false;
    return true;
  }

  const std::string& s_;
  size_t pos_ = 0;
  bool after_quote_ = false;
};

// A path segment percent-encoded so that it stays one segment.
std::string encode_path_segment(const std::string& text) {
  // As bare segments these would be read as steps within the path.
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return percent_encode(text, "-._~!$&'()*+,;=:@", false);
}

}  // namespace

// Lowercases with ICU after replacing invalid UTF-8. If ICU fails, the decoded text comes back
// with its case unchanged.
std::string unicode_lower(const std::string& text) {
  std::string in = decode_utf8_lossy(text);
  if (in.empty()) return in;
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return in;
  std::string out(in.size() * 3 + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), in.data(),
                                   static_cast<int32_t>(in.size()), &status);
  // Lowercasing can lengthen the text. On overflow ICU reports the size it needs in n, and status
  // must be reset because ICU calls do nothing when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), in.data(),
                             static_cast<int32_t>(in.size()), &status);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return in;
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::vector<Club>> parse_club_list(const std::string& body) {
  std::string_view view(body);
  // A byte order mark left in place would become part of the first column's name, and that column
  // would not be found.
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  std::string text(view);
  CsvReader reader(text);
  std::vector<std::string> fields;
  if (!reader.header(fields)) fields.clear();
  auto column = [&](const char* name) -> std::optional<size_t> {
    auto it = std::find(fields.begin(), fields.end(), name);
    if (it == fields.end()) return std::nullopt;
    return static_cast<size_t>(it - fields.begin());
  };
  // Both columns must be looked up before the loop, because reader.next overwrites the fields that
  // the lambda searches.
  auto nameCol = column("name");
  auto idCol = column("item_id");
  if (!nameCol || !idCol) return fail("Invalid club list: missing name or item_id column");
  std::vector<Club> clubs;
  while (reader.next(fields)) {
    // Rows too short to hold both columns are skipped, as are rows with an empty ID or name; one
    // bad row doesn't reject the list.
    if (fields.size() <= *nameCol || fields.size() <= *idCol) continue;
    if (fields[*idCol].empty() || fields[*nameCol].empty()) continue;
    clubs.push_back(Club{fields[*idCol], fields[*nameCol]});
  }
  std::vector<std::pair<std::string, Club>> keyed;
  keyed.reserve(clubs.size());
  // Lowercasing is finished before the club is moved: std::move is only a cast, and the pair is
  // built after both arguments are evaluated.
  for (auto& c : clubs) keyed.emplace_back(unicode_lower(c.name), std::move(c));
  // Clubs whose lowercased names match keep the service's order. Names compare byte by byte, so
  // "é" sorts after "z".
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Club> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

Result<std::vector<Club>> fetch_club_list(const ServiceConfig& service, const std::string& access_token) {
  HttpRequest req;
  req.url = service.dataApi + "/Club";
  req.timeout = service.timeout;
  req.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "text/x-q7-api-list"}};
  HttpOutcome out = http_send(req);
  if (!out.reply()) return fail(api_error_text(out));
  if (!is_valid_utf8(out.body)) return fail("the club list is not valid UTF-8 text");
  return parse_club_list(out.body);
}

Result<ClubPin> fetch_club_pin(AuthState& auth, const std::string& uuid, const ServiceConfig& service) {
  std::string access;
  {
    // Held while fresh_access_token works on the shared tokens, so two callers can't do that at
    // once, and released before the club request is sent.
    std::lock_guard lock(auth.tokens_mu);
    if (!auth.tokens) return fail("not logged in");
    auto token = fresh_access_token(service, *auth.tokens);
    if (!token) return fail(token.error());
    access = std::move(*token);
  }
  HttpRequest req;
  req.url = service.dataApi + "/Club/" + encode_path_segment(uuid);
  req.timeout = service.timeout;
  req.headers = {{"Authorization", "Bearer " + access}, {"Accept", "application/json"}};
  HttpOutcome out = http_send(req);
  if (!out.reply()) return fail(api_error_text(out));
  auto json = read_json(out.body);
  if (!json) return fail(json.error());
  std::optional<std::string> pin;
  // A reply that isn't an object leaves pin empty and ends in the error below, so the later lookup
  // of the name only runs on an object.
  if (json->is_object()) {
    auto it = json->find("device_pin");
    pin = value_to_string(it != json->end() ? &*it : nullptr);
  }
  if (!nonempty(pin)) return fail("this club has no device PIN set up in Tarvik");
  auto it = json->find("name");
  auto name = value_to_string(it != json->end() ? &*it : nullptr);
  // A missing name is no error and becomes an empty string; only the PIN is required.
  return ClubPin{name.value_or(""), *pin};
}

// Tries each position as the start of 32 hex digits, with hyphens allowed only after 8, 12, 16 and
// 20 of them, and returns the first match in lowercase with standard hyphens. In "ab12345678-..."
// the first try meets the hyphen after 10 digits and stops; the try two characters later can
// succeed.
std::optional<std::string> find_club_id(const std::string& text) {
  for (size_t start = 0; start < text.size(); ++start) {
    std::string digits;
    for (size_t i = start; i < text.size() && digits.size() < 32; ++i) {
      char c = text[i];
      if (hex_value(c) >= 0) {
        digits += ascii_lower(c);
      } else if (c == '-' && (digits.size() == 8 || digits.size() == 12 || digits.size() == 16 ||
                              digits.size() == 20)) {
        continue;
      } else {
        break;
      }
    }
    if (digits.size() == 32) {
      return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4), digits.substr(12, 4),
                         digits.substr(16, 4), digits.substr(20, 12));
    }
  }
  return std::nullopt;
}

}  // namespace pelmar
