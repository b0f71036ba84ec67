/*
 * Decides whether a page may call one of the shell's own operations. check_plugin_call looks the
 * command up by exact name in the deny and allow tables, and any_matches tries each grant listed
 * there until one fits the caller's labels and origin. Labels are compared by glob_match. No state
 * is kept between calls.
 */
#include "shell/acl.hpp"

namespace pelmar::shell {

namespace {

// One matching window or web view pattern is enough; a grant with both lists empty matches
// nothing.
bool grant_matches(const Grant& g, std::string_view window, std::string_view webview, bool local) {
  if (g.local_only && !local) return false;
  for (const auto& p : g.windows) {
    if (glob_match(p, window)) return true;
  }
  for (const auto& p : g.webviews) {
    if (glob_match(p, webview)) return true;
  }
  return false;
}

bool any_matches(const std::map<std::string, std::vector<Grant>, std::less<>>& table, std::string_view command,
                 std::string_view window, std::string_view webview, bool local) {
  auto it = table.find(command);
  if (it == table.end()) return false;
  for (const Grant& g : it->second) {
    if (grant_matches(g, window, webview, local)) return true;
  }
  return false;
}

}  // namespace

bool is_plugin_command(std::string_view name) { return name.starts_with(kPluginPrefix); }

bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star, which first stands for an empty run.
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star takes one more byte and matching resumes after it. With "a*b"
      // against "axbb" the star grows from "" to "x" to "xb", and the final "b" then matches.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Status check_plugin_call(const AllowList& list, std::string_view command, std::string_view window_label,
                         std::string_view webview_label, bool local_content) {
  // A command in neither table is refused, because any_matches returns false for it.
  if (any_matches(list.denied, command, window_label, webview_label, local_content) ||
      !any_matches(list.allowed, command, window_label, webview_label, local_content)) {
    return fail(not_allowed_text(command));
  }
  return {};
}

}  // namespace pelmar::shell
