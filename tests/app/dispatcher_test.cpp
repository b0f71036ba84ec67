// The dispatcher's rules: names, argument kinds, unmanaged state, one answer per call.
#include <gtest/gtest.h>

#include <atomic>

#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "app_harness.hpp"
#include "core/base/json_text.hpp"
#include "core/engine/settings.hpp"

using namespace pelmar;
using namespace pelmar::testing;
using nlohmann::json;

namespace {

// A row is one call. The error is the full text and is compared for equality, so changing a single
// word of a message fails its row even if the rule still holds.
struct ArgCase {
  const char* command;
  json args;
  const char* error;  // nullptr: the arguments are valid
};

}  // namespace

// Runs the rows in order against one app, so whatever an accepted row changes is still there for
// the rows after it. The JSON type decides and not the value: 3.0 is refused although it is a
// whole number, and 1 does not pass for a boolean.
TEST(Dispatcher, ArgumentRules) {
  SetUpApp t;
  ASSERT_TRUE(t.setupResult) << t.setupResult.error();
  const ArgCase cases[] = {
      // a missing required key
      {"log", {{"level", "info"}}, "invalid args `message` for command `log`: command log missing required key message"},
      {"set_max_devices", json::object(), "invalid args `n` for command `set_max_devices`: command set_max_devices missing required key n"},
      {"request_sync", json::object(), "invalid args `keepTimes` for command `request_sync`: command request_sync missing required key keepTimes"},
      // numbers are JSON integers from 0 to 4294967295, nothing else
      {"set_max_devices", {{"n", -1}}, "invalid args `n` for command `set_max_devices`: invalid value: integer `-1`, expected u32"},
      {"set_max_devices", {{"n", 4294967296ull}}, "invalid args `n` for command `set_max_devices`: invalid value: integer `4294967296`, expected u32"},
      {"set_max_devices", {{"n", 2.5}}, "invalid args `n` for command `set_max_devices`: invalid type: floating point `2.5`, expected u32"},
      {"set_max_devices", {{"n", 3.0}}, "invalid args `n` for command `set_max_devices`: invalid type: floating point `3.0`, expected u32"},
      {"set_max_devices", {{"n", "3"}}, "invalid args `n` for command `set_max_devices`: invalid type: string \"3\", expected u32"},
      {"set_max_devices", {{"n", true}}, "invalid args `n` for command `set_max_devices`: invalid type: boolean `true`, expected u32"},
      {"set_max_devices", {{"n", nullptr}}, "invalid args `n` for command `set_max_devices`: invalid type: null, expected u32"},
      {"set_max_devices", {{"n", 0}}, nullptr},
      {"set_max_devices", {{"n", 4294967295ull}}, nullptr},
      {"snapshot", json::object(), nullptr},
      {"snapshot", {{"openDevice", nullptr}}, nullptr},
      {"snapshot", {{"openDevice", -1}}, "invalid args `openDevice` for command `snapshot`: invalid value: integer `-1`, expected u32"},
      {"snapshot", {{"openDevice", 1.5}}, "invalid args `openDevice` for command `snapshot`: invalid type: floating point `1.5`, expected u32"},
      {"snapshot", {{"openDevice", "3"}}, "invalid args `openDevice` for command `snapshot`: invalid type: string \"3\", expected u32"},
      {"snapshot", {{"openDevice", json::array()}}, "invalid args `openDevice` for command `snapshot`: invalid type: sequence, expected u32"},
      // texts and flags
      {"set_host", {{"url", 5}}, "invalid args `url` for command `set_host`: invalid type: integer `5`, expected a string"},
      {"set_theme", {{"theme", nullptr}}, "invalid args `theme` for command `set_theme`: invalid type: null, expected a string"},
      {"set_always_on_top", {{"on", 1}}, "invalid args `on` for command `set_always_on_top`: invalid type: integer `1`, expected a boolean"},
      {"request_sync", {{"keepTimes", "yes"}}, "invalid args `keepTimes` for command `request_sync`: invalid type: string \"yes\", expected a boolean"},
      // optional texts: null and absent are none; the first bad key answers
      {"set_port", {{"manual", false}}, nullptr},
      {"set_port", {{"path", nullptr}, {"manual", false}}, nullptr},
      {"set_port", {{"path", 7}, {"manual", "no"}}, "invalid args `path` for command `set_port`: invalid type: integer `7`, expected a string"},
      {"set_port", {{"path", "sim"}}, "invalid args `manual` for command `set_port`: command set_port missing required key manual"},
      {"set_club", {{"uuid", "x"}, {"name", json::object()}, {"pin", "1"}}, "invalid args `name` for command `set_club`: invalid type: map, expected a string"},
      {"program_modem_network", {{"network", -3}}, "invalid args `network` for command `program_modem_network`: invalid value: integer `-3`, expected u32"},
      // keys no command reads are ignored
      {"set_max_devices", {{"n", 5}, {"extra", "x"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Taken afresh for each row, because the accepted rows before it may have changed the settings
    // or logged lines. A refused row must leave the state it found, which need not be the one
    // after set-up.
    const Config before = t.config();
    const size_t logged = t.messages().size();
    auto r = call(t.app, c.command, c.args);
    if (c.error) {
      // Reading error() needs a failed result, so an unexpected success ends the whole test here
      // and the remaining rows do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // Nothing of the body ran.
      EXPECT_TRUE(settings_equal(t.config(), before));
      EXPECT_EQ(t.messages().size(), logged);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

// The array ["x"] is not matched to parameters by position: `url` counts as missing. Null
// arguments get through for snapshot because its one key here, `openDevice`, is optional, and the
// answer then carries null for it.
TEST(Dispatcher, ArgumentsThatAreNotAnObjectReadAsNoKeys) {
  SetUpApp t;
  EXPECT_EQ(call_err(t.app, "set_host", json::array({"x"})),
            "invalid args `url` for command `set_host`: command set_host missing required key url");
  EXPECT_EQ(call_ok(t.app, "snapshot", nullptr)["openDevice"], nullptr);
}

// An unknown name is reported by the return value false alone, and the callback stays uncalled.
// The caller therefore has to produce the answer itself, for which command_not_found_text gives
// the wording. Case, surrounding blanks, a trailing newline and a hyphen in place of the
// underscore each make a name unknown.
TEST(Dispatcher, NamesAreMatchedExactly) {
  // The app is not set up, which is enough here: an unknown name must be turned away before any
  // state is needed.
  auto app = std::make_shared<App>(std::make_shared<RecordingEmitter>(), std::make_shared<FakeDesktop>());
  // Atomic, so that the count would stay correct even if a callback came from another thread.
  std::atomic<int> answers{0};
  for (const char* name : {"Log", "log ", " log", "LOGS", "", "snapshot\n", "stop2", "set-port"}) {
    EXPECT_FALSE(dispatch_command(app, name, json::object(), [&](Result<std::string>) { ++answers; })) << name;
  }
  EXPECT_EQ(answers.load(), 0);
  EXPECT_EQ(command_not_found_text("Log"), "Command Log not found");
  int async = 0;
  for (const char* name : {"log", "logs", "start", "stop", "pause", "resume", "snapshot", "app_info", "set_port",
                           "set_host", "set_club", "club_pin", "open_url", "set_theme", "copy_text", "list_ports",
                           "login_start", "request_sync", "login_cancel", "login_forget", "update_status",
                           "install_update", "set_max_devices", "set_always_on_top", "read_modem_network",
                           "program_modem_network"}) {
    EXPECT_TRUE(is_command(name)) << name;
    // The bool adds 0 or 1. Of these 26 names 10 must be async, so moving a command from one kind
    // to the other changes the total, though the total does not tell which command moved.
    async += is_async_command(name);
  }
  EXPECT_EQ(async, 10);
}

TEST(Dispatcher, StateNotManagedBeforeSetUp) {
  auto desktop = std::make_shared<FakeDesktop>();
  // Constructed but never set up, so no state is managed yet. The desktop is kept in a variable
  // because the end of the test reads what was opened and copied.
  auto app = std::make_shared<App>(std::make_shared<RecordingEmitter>(), desktop);
  // set_port is called without its required `manual`, and log without `message`. Both must still
  // report the missing state, which shows that this error comes ahead of the one for a missing
  // key.
  for (const char* name : {"log", "logs", "snapshot", "start", "stop", "app_info", "update_status", "set_port",
                           "read_modem_network", "list_ports", "club_pin"}) {
    SCOPED_TRACE(name);
    // The state is looked up before the arguments are read.
    json args = std::string(name) == "club_pin" ? json{{"uuid", "x"}} : json::object();
    EXPECT_EQ(call_err(app, name, args),
              "state not managed for field `state` on command `" + std::string(name) +
                  "`. You must call `.manage()` before using this command");
  }
  // The commands that take no state answer as usual.
  EXPECT_EQ(call_ok(app, "open_url", {{"url", "https://example.org/"}}), nullptr);
  EXPECT_EQ(call_ok(app, "copy_text", {{"text", "hello"}}), nullptr);
  // Comparing whole vectors also proves that each action reached the desktop exactly once and with
  // its text unchanged.
  EXPECT_EQ(desktop->opened, std::vector<std::string>{"https://example.org/"});
  EXPECT_EQ(desktop->copied, std::vector<std::string>{"hello"});
}

TEST(Dispatcher, SyncCommandsAnswerBeforeReturning) {
  SetUpApp t;
  // A plain local captured by reference is enough, because the callback has to run inside
  // dispatch_command. If update_status became async, the callback could write to it from another
  // thread or after the test had returned.
  bool answered = false;
  ASSERT_TRUE(dispatch_command(t.app, "update_status", json::object(), [&](Result<std::string> r) {
    answered = true;
    // The answer is serialized JSON, so a null value arrives as the four characters null and not
    // as an empty string.
    EXPECT_EQ(*r, "null");
  }));
  EXPECT_TRUE(answered);
}

namespace {

// Arrays nested `levels` deep, built without copying (a copy would recurse once per level).
json nested_arrays(size_t levels) {
  json root = json::array();
  json* inner = &root;
  // Counts from 1 because the root is already a level: 3 gives [[[]]]. Both 0 and 1 give a single
  // empty array.
  for (size_t i = 1; i < levels; ++i) {
    inner->push_back(json::array());
    // Steps into the array just added. The outer arrays get no further elements, so nothing moves
    // the one that `inner` points to while the loop goes on.
    inner = &inner->back();
  }
  return root;
}

}  // namespace

// Covers the check on values that are already parsed, which must come before anything walks or
// copies them recursively. The limit counts the nesting of the whole arguments object, including
// keys that the command does not read.
TEST(Dispatcher, DeeplyNestedArgumentsAreRefusedBeforeAnyCopy) {
  SetUpApp t;
  ASSERT_TRUE(t.setupResult) << t.setupResult.error();
  // The arguments object is the first level, so a value under a key may nest 63 more.
  json atLimit = json::object();
  atLimit["n"] = 7;
  // 63 arrays inside the object make exactly 64 levels, the deepest that is accepted.
  // set_max_devices ignores `extra`, so the nesting is the one thing tested, and the new
  // maxDevices proves that the command ran.
  atLimit["extra"] = nested_arrays(kMaxArgsDepth - 1);
  EXPECT_EQ(call_ok(t.app, "set_max_devices", atLimit), nullptr);
  EXPECT_EQ(t.config().maxDevices, 7u);

  const size_t logged = t.messages().size();
  // The first size is one level over: 64 arrays plus the object make 65. The second is deep enough
  // that a recursive walk could exhaust the stack, so a check made too late may crash instead of
  // failing an expectation.
  for (size_t levels : {kMaxArgsDepth, size_t{100000}}) {
    SCOPED_TRACE(levels);
    // A sync command and an async one: the async task would copy the arguments.
    json log = json::object();
    log["level"] = "info";
    // Assigning the temporary moves it into the object. Naming it first and then assigning it
    // would copy it, with one recursion per level.
    log["message"] = nested_arrays(levels);
    EXPECT_EQ(call_err(t.app, "log", log), args_too_deep_text());
    json snapshot = json::object();
    snapshot["openDevice"] = nested_arrays(levels);
    EXPECT_EQ(call_err(t.app, "snapshot", snapshot), args_too_deep_text());
    json maxDevices = json::object();
    // A valid `n` beside the refused `extra`. If the depth check came after the command body,
    // maxDevices would become 3, while the end of the test expects the 7 set before.
    maxDevices["n"] = 3;
    maxDevices["extra"] = nested_arrays(levels);
    EXPECT_EQ(call_err(t.app, "set_max_devices", maxDevices), args_too_deep_text());
  }
  EXPECT_EQ(t.messages().size(), logged);
  EXPECT_EQ(t.config().maxDevices, 7u);
  EXPECT_EQ(args_too_deep_text(), "The command's arguments are nested more than 64 levels deep.");
}

TEST(Dispatcher, ParsesArgumentTextWithItsNestingBounded) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The object and 63 arrays make 64 levels, right at the limit; `over` has one array more and so
  // 65.
  const std::string limit = "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
  const std::string over = "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}";
  // The bare deep array must get the nesting error although it is no object either, so the depth
  // is judged before the kind of the top value. Empty text is not an error: it has to give an
  // object, as {} does.
  struct Case {
    std::string text;
    const char* error;  // nullptr: parsed
  } cases[] = {
      {"", nullptr},
      {"{}", nullptr},
      {limit, nullptr},
      {over, "The command's arguments are nested more than 64 levels deep."},
      {"{\"a\":" + deep + "}", "The command's arguments are nested more than 64 levels deep."},
      {deep, "The command's arguments are nested more than 64 levels deep."},
      // brackets inside strings, also after escaped quotes and backslashes, do not count
      {"{\"a\":\"" + std::string(1000, '[') + "\"}", nullptr},
      {"{\"a\":\"\\\"" + std::string(1000, '{') + "\",\"b\":\"\\\\\"}", nullptr},
      {"[1,2]", "The arguments must be a JSON object."},
      {"{not json", "The arguments must be a JSON object."},
      {"null", "The arguments must be a JSON object."},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the deepest texts are more than 200000 characters long and
    // would flood a failure message.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto r = parse_command_args(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->is_object());
    }
  }
  // Invalid UTF-8 is read lossily, not refused.
  auto lossy = parse_command_args("{\"text\":\"a\xff\"}");
  ASSERT_TRUE(lossy);
  // The single byte 0xFF becomes U+FFFD, which takes three bytes in UTF-8. The text around it is
  // kept.
  EXPECT_EQ((*lossy)["text"], "a\xEF\xBF\xBD");
  // The text check and the value check count levels alike.
  EXPECT_TRUE(json_depth_within(json::parse(limit), kMaxArgsDepth));
  EXPECT_FALSE(json_depth_within(json::parse(over), kMaxArgsDepth));
  // A number opens no level, so it passes even a limit of 0. Levels come from arrays and objects.
  EXPECT_TRUE(json_depth_within(json(5), 0));
}

namespace {

// {"a":[x,x,…]}: the object, the array and `count` elements.
std::string array_body(size_t count, const std::string& x = "0") {
  // `x` is pasted in as it stands, so it must be JSON text. The comma goes in front of each
  // element but the first, and a count of 0 gives an empty array.
  std::string out = "{\"a\":[";
  for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + x;
  return out + "]}";
}

}  // namespace

TEST(Dispatcher, ParsesArgumentTextWithItsValuesBounded) {
  // A named string that outlives the table, because the rows keep pointers from its c_str().
  const std::string tooMany = "The command's arguments hold more than 4096 values.";
  // Far more commas than the limit of 4096, so counting those inside a string would refuse the
  // rows that must parse.
  const std::string separators(20000, ',');
  std::string keys = "{";  // 2048 keys and their values: the count takes in the keys after commas
  // The object, 2048 values and the 2047 keys that follow a comma add up to 4096, exactly the
  // limit. The first key is not counted. One more pair adds a key and a value, giving 4098.
  for (int i = 0; i < 2048; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  // In the rows with an escaped backslash, substr(1) drops the second opening brace so that both
  // parts form one object. The object, the value of `b`, the key `a` and the array count 4, which
  // leaves room for 4092 elements.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: parsed
  } cases[] = {
      {"at the limit", array_body(kMaxArgsValues - 2), nullptr},
      {"one over", array_body(kMaxArgsValues - 1), tooMany.c_str()},
      {"empty objects", array_body(100000, "{}"), tooMany.c_str()},
      {"keys at the limit", keys + "}", nullptr},
      {"one key over", keys + ",\"x\":0}", tooMany.c_str()},
      // '[', ',' and ':' inside strings are text, also after an escaped quotation mark
      {"separators in a string", "{\"a\":\"" + separators + "[:[:\"}", nullptr},
      {"after an escaped quotation mark", "{\"a\":\"\\\"" + separators + "\"}", nullptr},
      // an escaped backslash ends no string early and keeps none open: what follows counts
      {"after an escaped backslash",
       "{\"b\":\"\\\\\"," + array_body(kMaxArgsValues - 4).substr(1), nullptr},
      {"one over after an escaped backslash",
       "{\"b\":\"\\\\\"," + array_body(kMaxArgsValues - 3).substr(1), tooMany.c_str()},
      // the depth is checked as before, whichever bound the text passes first
      {"too deep", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "The command's arguments are nested more than 64 levels deep."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_command_args(c.text);
    if (c.error) {
      // An unexpected success is turned into the word parsed, so the row fails with a readable
      // difference and the later rows still run.
      EXPECT_EQ(r ? std::string("parsed") : r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  EXPECT_EQ(args_too_many_values_text(), tooMany);
}

TEST(Runtime, AbnormalBlockingWorkStillAnswers) {
  // The return type is spelled out because a body that just throws would be deduced as void. The
  // exception must not escape: it comes back as an error with a fixed text, and "boom" is not
  // passed on.
  auto r = run_blocking([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocking task panicked");
  // This callable returns a Result itself, which comes back without a second layer around it, so
  // *ok is the int.
  auto ok = run_blocking_result([] { return Result<int>(7); });
  EXPECT_EQ(*ok, 7);
}

TEST(Runtime, PoolRunsTasksSideBySide) {
  // Room for 8 workers, more than the 4 tasks need, and a short keep-alive so that the wait for
  // the pool to empty stays brief.
  TaskPool pool(8, std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> done{0};
  // Four tasks that each wait for all four: they finish only if they run at the same time.
  for (int i = 0; i < 4; ++i) {
    pool.spawn([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Waiting releases the mutex, which lets the other tasks in to count themselves. The cap
      // keeps a worker from blocking for good if a partner never arrives.
      cv.wait_for(lock, kWaitCap, [&] { return arrived == 4; });
      ++done;
    });
  }
  EXPECT_TRUE(eventually([&] { return done.load() == 4; }));
  // Idle workers leave after their keep-alive.
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  std::atomic<bool> ran{false};
  // The pool has no threads left at this point, so the task can run only if spawn starts a new
  // worker.
  pool.spawn([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}
