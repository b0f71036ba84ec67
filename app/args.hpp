// Reading a command's arguments by the dispatcher's rules. Every kind is checked exactly: a
// number is a JSON integer from 0 to 4294967295, never a float, a text or a boolean.
#pragma once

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
