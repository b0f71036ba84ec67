// The page's permissions over the shell's own operations.
#include <gtest/gtest.h>

#include <set>

#include "app/permissions.hpp"
#include "shell/acl.hpp"

namespace pelmar {
namespace {

// Pins the page's whole allow list, so adding or dropping a permission fails here until the
// numbers below change with it.
TEST(PagePermissions, NinetyTwoKeysEachGrantedToMainOnlyForTheEmbeddedPage) {
  const shell::AllowList list = page_allow_list();
  EXPECT_EQ(list.allowed.size(), 92u);
  EXPECT_TRUE(list.denied.empty());
  std::map<std::string, int> perPlugin;
  for (const auto& [key, grants] : list.allowed) {
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    // The plugin name lies between the 7-character prefix and the bar: in plugin:window|title the
    // bar is at 13, so 6 characters are taken. The ASSERT above must come first, since the offset
    // fits no other key.
    perPlugin[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_TRUE(grants[0].local_only);
  }
  const std::map<std::string, int> expected = {{"app", 8},  {"event", 4},     {"image", 5}, {"menu", 22}, {"path", 8},
                                               {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  // The counts add up to the 92 above. Comparing whole maps also catches a command traded for one
  // of another plugin, which leaves the total unchanged.
  EXPECT_EQ(perPlugin, expected);
}

TEST(PagePermissions, Decisions) {
  const shell::AllowList list = page_allow_list();
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // The refusals cover a window label that merely starts with main, remote content, commands
  // without a grant, and keys that differ by a trailing space or a capital, so matching must be
  // exact.
  const Case cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:window|title", "main", true, true},
      {"plugin:window|title", "other", true, false},
      {"plugin:window|title", "main2", true, false},
      {"plugin:event|listen", "main", false, false},  // remote content gets nothing
      {"plugin:window|set_always_on_top", "main", true, false},
      {"plugin:window|set_theme", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:clipboard-manager|write_text", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:updater|install", "main", true, false},
      {"plugin:app|exit", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:window|title ", "main", true, false},
      {"plugin:Window|title", "main", true, false},
  };
  for (const Case& c : cases) {
    auto r = shell::check_plugin_call(list, c.command, c.window, c.window, c.local);
    EXPECT_EQ(r.ok(), c.allowed) << c.command << " from " << c.window;
    if (!r) {
      // The refusal quotes the command exactly as it was sent, stray space included.
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(PagePermissions, DenyEntryOverridesGrant) {
  shell::AllowList list = page_allow_list();
  // This denial matches every window and is not limited to local content. It must beat the grant
  // that title still has, while theme, which has no denial, stays allowed.
  list.denied["plugin:window|title"] = {shell::Grant{{"*"}, {}, false}};
  EXPECT_FALSE(shell::check_plugin_call(list, "plugin:window|title", "main", "main", true));
  EXPECT_TRUE(shell::check_plugin_call(list, "plugin:window|theme", "main", "main", true));
}

TEST(PagePermissions, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A question mark takes exactly one character, so m?in refuses min. In aXbYbc the stars can take
  // X and Yb; aXbY fails for want of a final c.
  const Case cases[] = {{"main", "main", true},   {"main", "mainx", false}, {"main", "", false},
                        {"*", "", true},          {"m*n", "main", true},    {"m?in", "main", true},
                        {"m?in", "min", false},   {"*-x", "a-x", true},     {"a*b*c", "aXbYbc", true},
                        {"a*b*c", "aXbY", false}, {"", "", true}};
  for (const Case& c : cases) EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(PagePermissions, ApplicationCommandsAreNotShellOperations) {
  // The prefix is case-sensitive and includes the colon, so plugins:x and Plugin:event|listen do
  // not count.
  for (const char* name : {"start", "stop", "set_theme", "open_url", "plugins:x", "Plugin:event|listen"}) {
    EXPECT_FALSE(shell::is_plugin_command(name)) << name;
  }
  EXPECT_TRUE(shell::is_plugin_command("plugin:event|listen"));
}

}  // namespace
}  // namespace pelmar
