// Reading a command's arguments by the dispatcher's rules. Every kind is checked exactly: a
// number is a JSON integer from 0 to 4294967295, never a float, a text or a boolean. Also the
// longest each text stored as a setting may be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.hpp"

namespace pelmar {

// "state not managed for field `state` on command `{}`. You must call `.manage()` before using
// this command"
std::string state_not_managed_text(std::string_view command);
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// The texts the operator stores as settings through commands. Each is kept in the settings
// file and rides in every snapshot, so each is refused past the longest it could sensibly be.
enum class SettingText { TimesTarget, Theme, ClubName, DevicePin, PortPath };
// An address as set_host stores it ("http://" put in front included): the length that web
// clients and servers are commonly expected to handle.
inline constexpr size_t kMaxTimesTargetBytes = 2048;
// A theme's name: the page's are "dark", "light" and "system".
inline constexpr size_t kMaxThemeBytes = 64;
// A club's name as the service or the operator gives it: room for a long name in any script.
inline constexpr size_t kMaxClubNameBytes = 1024;
// The device PIN is a few digits.
inline constexpr size_t kMaxDevicePinBytes = 64;
// PATH_MAX: the system opens no longer path.
inline constexpr size_t kMaxPortPathBytes = 4096;

// Nothing when `text` is no longer than its setting allows (an absent one, an optional argument
// given as null or left out, always is), else the error to answer, e.g. "That address is too
// long: a times target has at most 2048 bytes."
Status check_setting_text(SettingText which, std::optional<std::string_view> text);

class Args {
 public:
  // `args` is the call's arguments object; anything else counts as an object with no keys.
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  Result<std::string> text(const char* key) const;
  // A text, null or absent.
  Result<std::optional<std::string>> optional_text(const char* key) const;
  Result<bool> flag(const char* key) const;
  Result<uint32_t> number(const char* key) const;
  // A number, null or absent.
  Result<std::optional<uint32_t>> optional_number(const char* key) const;

 private:
  const nlohmann::json* find(const char* key) const;
  std::string missing(const char* key) const;
  std::string wrong(const char* key, const nlohmann::json& value, const char* expected) const;

  std::string command_;
  const nlohmann::json& args_;
};

}  // namespace pelmar
