/*
 * Turns the JSON arguments of a command into typed values, or into an error text that names the
 * command and the key. Each reader looks its key up and converts only once the kind is known to
 * fit, so a mismatch becomes an error result instead of an exception. The optional readers treat
 * null like an absent key. Length limits are a separate step, run by the caller on text already
 * read.
 */
#include "app/args.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace pelmar {

using nlohmann::json;

namespace {

// How the JSON reader names a value it did not expect.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    // The parser stores non-negative integers as unsigned, so 5 is named here and -5 by the signed
    // case.
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    // dump keeps the fraction of a whole float: 2.0 is shown as `2.0` and can't be mistaken for an
    // integer.
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      // The replace handler keeps dump from throwing on invalid UTF-8, which would turn an
      // argument error into an exception.
      return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string state_not_managed_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
      command);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Status check_setting_text(SettingText which, std::optional<std::string_view> text) {
  struct Bound {
    size_t max;
    const char* what;  // "That {what} is too long"
    const char* kind;  // "{kind} has at most {max} bytes"
  };
  const Bound b = [&]() -> Bound {
    switch (which) {
      case SettingText::TimesTarget: return {kMaxTimesTargetBytes, "address", "a times target"};
      case SettingText::Theme: return {kMaxThemeBytes, "theme", "a theme name"};
      case SettingText::ClubName: return {kMaxClubNameBytes, "club name", "a club name"};
      case SettingText::DevicePin: return {kMaxDevicePinBytes, "PIN", "a device PIN"};
      case SettingText::PortPath: return {kMaxPortPathBytes, "port path", "a port path"};
    }
    // Reached only for a value outside the enumeration; the limit of 0 then refuses any text that
    // isn't empty.
    return {0, "text", "a setting"};
  }();
  // The limit is inclusive and counts bytes, not characters: a club name of 600 two-byte letters
  // takes 1200 bytes and is refused at 1024.
  if (!text || text->size() <= b.max) return {};
  return fail(fmt::format("That {} is too long: {} has at most {} bytes.", b.what, b.kind, b.max));
}

// The pointer leads into the caller's JSON, which Args holds by reference, so that object must
// outlive the Args and stay unchanged.
const json* Args::find(const char* key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::missing(const char* key) const {
  return invalid_args_text(command_, key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Args::wrong(const char* key, const json& value, const char* expected) const {
  return invalid_args_text(command_, key, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Result<std::string> Args::text(const char* key) const {
  const json* v = find(key);
  if (!v) return fail(missing(key));
  if (!v->is_string()) return fail(wrong(key, *v, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(const char* key) const {
  const json* v = find(key);
  // Only null and absence give the empty value; a number here is still an error, so a mistyped
  // argument isn't silently dropped.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(wrong(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> Args::flag(const char* key) const {
  const json* v = find(key);
  if (!v) return fail(missing(key));
  if (!v->is_boolean()) return fail(wrong(key, *v, "a boolean"));
  return v->get<bool>();
}

Result<uint32_t> Args::number(const char* key) const {
  const json* v = find(key);
  if (!v) return fail(missing(key));
  // The kinds are looked at one by one: get<uint32_t>() would wrap -1 and cut 2.5.
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    // Compared at 64 bits before the cast, which would turn 4294967296 into 0.
    if (n > UINT32_MAX) {
      return fail(invalid_args_text(command_, key, fmt::format("invalid value: integer `{}`, expected u32", n)));
    }
    return static_cast<uint32_t>(n);
  }
  // This test also holds for unsigned values, so their branch has to come first:
  // 18446744073709551615 read as int64_t would be reported as -1.
  if (v->is_number_integer()) {
    const auto n = v->get<int64_t>();
    if (n < 0 || n > static_cast<int64_t>(UINT32_MAX)) {
      return fail(invalid_args_text(command_, key, fmt::format("invalid value: integer `{}`, expected u32", n)));
    }
    return static_cast<uint32_t>(n);
  }
  return fail(wrong(key, *v, "u32"));
}

Result<std::optional<uint32_t>> Args::optional_number(const char* key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<uint32_t>();
  // The key is known to be present and not null here, so number can fail only on kind or range.
  auto n = number(key);
  if (!n) return fail(n.error());
  return std::optional<uint32_t>(*n);
}

}  // namespace pelmar
