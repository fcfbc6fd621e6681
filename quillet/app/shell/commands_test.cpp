/*
 * Runs the shell's named commands through a harness with a fake shell, clipboard, tray and pipe,
 * and compares each answer's JSON text with what the command left behind. A command with nothing
 * to return answers the text null, and a failure comes back as the error side of the result, also
 * as JSON. The effects are read from the shell's log of window operations, the shared status, the
 * tray's list, the pushed messages and config.toml. Tests build their own harness, so no window,
 * device or setting carries over between them.
 */
#include "quillet/app/shell/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillet/app/config/device_json.hpp"
#include "quillet/app/config/saved_devices.hpp"
#include "quillet/app/shell/testing/shell_app_harness.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::shell {
namespace {

using nlohmann::json;
using testing::ShellAppHarness;

std::string failed(std::string_view detail) { return failed_json(detail); }

// A refused argument has to be named in the answer together with its command, both in backquotes,
// and must leave no trace: no window operation, no language, no tray call, no config.toml. The
// rows cover a value outside the known set, a missing argument, a wrong JSON type and a list entry
// that lacks a field.
TEST(Commands, ArgumentsAreRefusedBeforeTheBodyRuns) {
  const struct {
    std::string name, args, argument;
  } cases[] = {
      {"set_language", R"({"lang":"fr"})", "lang"},
      {"set_language", R"({})", "lang"},
      {"update_set_channel", R"({"channel":"beta"})", "channel"},
      {"set_fullscreen", R"({"on":"yes"})", "on"},
      {"set_fullscreen", R"({})", "on"},
      {"update_set_auto_check", R"({"on":1})", "on"},
      {"warp_pointer", R"({"x":"1","y":2})", "x"},
      {"popout_set_fullscreen", R"({"label":"popout-a"})", "on"},
      {"host_action", R"({"id":7})", "id"},
      {"devices_save", R"({"devices":[{"name":"no code"}]})", "devices"},
  };
  for (const auto& c : cases) {
    ShellAppHarness h;
    // Both windows exist, so an empty log means the body didn't run, not that it found no window
    // to work on.
    h.shell.labels = {"main", "popout-a"};
    const auto answer = h.call(c.name, c.args);
    ASSERT_FALSE(answer) << c.name << " " << c.args;
    const json text = json::parse(answer.error());
    // A refusal is a bare JSON string, unlike a failure inside a body, which is an object with the
    // kind "failed".
    ASSERT_TRUE(text.is_string()) << answer.error();
    EXPECT_NE(text.get<std::string>().find("`" + c.argument + "`"), std::string::npos) << text;
    EXPECT_NE(text.get<std::string>().find("`" + c.name + "`"), std::string::npos) << text;
    EXPECT_TRUE(h.shell.log->empty()) << c.name;
    EXPECT_EQ(h.language.current(), std::nullopt);
    EXPECT_TRUE(h.tray.empty());
    EXPECT_FALSE(std::filesystem::exists(h.dir.config()));
  }
  ShellAppHarness h;
  EXPECT_EQ(h.call("no_such_command"), std::unexpected(json("unknown command: no_such_command").dump()));
  // Only the error is checked here, not its text: an array in place of the argument object gets no
  // success.
  EXPECT_FALSE(h.call("set_fullscreen", "[true]"));
}

TEST(Commands, WarpPointerRoundsHalvesAwayFromZeroAndClamps) {
  // 2.49 goes to 2 while 2.5 goes to 3 and -2.5 to -3. 1e12 is clamped to the largest value, and
  // 2147483647.4 rounds down to that value by itself. The LL suffix is there because 2147483648
  // doesn't fit an int before the minus is applied.
  const struct {
    double in;
    std::int32_t out;
  } cases[] = {{2.5, 3},         {-2.5, -3},          {2.49, 2}, {1e12, 2147483647}, {-1e12, -2147483648LL},
               {2147483647.4, 2147483647}, {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(pointer_coordinate(c.in), c.out) << c.in;

  ShellAppHarness h;
  h.shell.labels = {"main"};
  // The same rounding seen through the command: 2.5 and -2.5 reach the shell as 3 and -3.
  EXPECT_EQ(h.call("warp_pointer", R"({"x":2.5,"y":-2.5})"), "null");
  EXPECT_EQ(h.shell.log->back(), "warp 3 -3 main");
  h.shell.wayland = true;
  // The arguments are good here, so the refusal comes from the body and has the "failed" form.
  EXPECT_EQ(h.call("warp_pointer", R"({"x":1,"y":1})"),
            std::unexpected(failed("moving the pointer isn't possible on Wayland")));
}

TEST(Commands, FullScreenOfTheCallingWindowInItsOrderStoppingAtAFailure) {
  ShellAppHarness h;
  h.shell.labels = {"main", "popout-a"};
  EXPECT_EQ(h.call("set_fullscreen", R"({"on":true})"), "null");
  EXPECT_EQ(h.call("window_fullscreen"), "true");
  EXPECT_EQ(h.call("set_fullscreen", R"({"on":false})"), "null");
  // Leaving undoes entering in reverse: the window becomes resizable again before it leaves full
  // screen. The comparison is of the whole log, so an extra or swapped step fails it.
  EXPECT_EQ(*h.shell.log,
            (std::vector<std::string>{"fullscreen main", "fixed main", "resizable main", "unfullscreen main"}));

  h.shell.log->clear();
  // The first step is made to fail. The attempt itself is logged, but "fixed main" must not
  // follow, or a window that never became full screen would be stuck at a fixed size.
  h.shell.fail_ops = {"fullscreen main"};
  EXPECT_EQ(h.call("set_fullscreen", R"({"on":true})"), std::unexpected(failed("fullscreen failed")));
  EXPECT_EQ(*h.shell.log, (std::vector<std::string>{"fullscreen main"}));

  // Pop-outs by label: full screen only, and "main" is none.
  h.shell.log->clear();
  EXPECT_EQ(h.call("popout_set_fullscreen", R"({"label":"popout-a","on":true})"), "null");
  EXPECT_EQ(h.call("popout_fullscreen", R"({"label":"popout-a"})"), "true");
  EXPECT_EQ(h.call("popout_fullscreen", R"({"label":"main"})"), "false");
  EXPECT_EQ(h.call("popout_focus", R"({"label":"popout-a"})"), "null");
  // "host" is no pop-out and is left alone without an error. The same goes for the focus after the
  // close, when popout-a is already gone: both answer null and add nothing to the log.
  EXPECT_EQ(h.call("popout_close", R"({"label":"host"})"), "null");
  EXPECT_EQ(h.call("popout_close", R"({"label":"popout-a"})"), "null");
  EXPECT_EQ(h.call("popout_focus", R"({"label":"popout-a"})"), "null");
  EXPECT_EQ(*h.shell.log, (std::vector<std::string>{"fullscreen popout-a", "unminimize popout-a", "focus popout-a",
                                                    "destroy popout-a"}));
}

TEST(Commands, HostActionsCopyTheCodesAndPassTheRestToTheTray) {
  base::testing::LogCapture log;
  ShellAppHarness h;
  // The host has no code yet, so the action succeeds without writing to the clipboard or logging a
  // copy.
  EXPECT_EQ(h.call("host_action", R"({"id":"copy_code"})"), "null");
  EXPECT_TRUE(h.clipboard->written().empty());
  EXPECT_TRUE(log.lines_with("copied").empty());

  // 42 shows that the code is padded to six digits: it must reach the clipboard as 000042.
  h.state.status.modify([](StatusValue& v) {
    v.host.code = 42;
    v.host.pairing = "123456";
  });
  EXPECT_EQ(h.call("host_action", R"({"id":"copy_code"})"), "null");
  EXPECT_EQ(log.lines_with("control code copied").size(), 1u);
  EXPECT_EQ(h.call("host_action", R"({"id":"copy_pairing"})"), "null");
  EXPECT_EQ(h.clipboard->written(), (std::vector<std::string>{"000042", "123456"}));
  EXPECT_EQ(h.call("clipboard_text"), R"("123456")");

  // Without a clipboard the command still answers null; only the log tells that the copy failed.
  h.app.clipboard = nullptr;
  EXPECT_EQ(h.call("host_action", R"({"id":"copy_code"})"), "null");
  EXPECT_EQ(log.lines_with("copying failed: the program has no clipboard").size(), 1u);

  EXPECT_EQ(h.call("host_action", R"({"id":"no_such_action"})"), "null");
  // The list holds this one identifier, so the copy actions before it were not passed on to the
  // tray as well.
  EXPECT_EQ(h.tray, (std::vector<std::string>{"no_such_action"}));
}

TEST(Commands, ClipboardTextAndTheStatusSnapshots) {
  const CommandResult none = std::unexpected(std::string(R"({"kind":"noClipboardText"})"));
  ShellAppHarness h;
  EXPECT_EQ(h.call("clipboard_text"), none);
  h.clipboard->copy(std::string("line\nnext"));
  EXPECT_EQ(h.call("clipboard_text"), R"("line\nnext")");
  // An empty or unusable text, copied files and a failed read are all no text.
  h.clipboard->copy(std::string());
  EXPECT_EQ(h.call("clipboard_text"), none);
  h.clipboard->copy(clipboard::testing::Files{"/tmp/a"});
  EXPECT_EQ(h.call("clipboard_text"), none);
  // Good text goes in first, so the failing read alone can explain the missing text.
  h.clipboard->copy(std::string("line"));
  h.clipboard->fail_reads(true);
  EXPECT_EQ(h.call("clipboard_text"), none);
  h.app.clipboard = nullptr;
  EXPECT_EQ(h.call("clipboard_text"), none);
  EXPECT_EQ(json::parse(h.call("host_status").value()).at("code"), nullptr);
  EXPECT_EQ(json::parse(h.call("update_status").value()).at("enabled"), false);
}

TEST(Commands, UpdateCommandsWithoutAWorkerOnlyRefresh) {
  ShellAppHarness h;
  // Subscribed before the commands run, so a refresh made by them counts as a change this watcher
  // hasn't seen.
  auto watcher = h.state.status.subscribe(h.io.get_executor());
  for (const auto* name : {"update_check", "update_install", "update_open_page"}) EXPECT_EQ(h.call(name), "null");
  EXPECT_EQ(h.call("update_set_channel", R"({"channel":"prerelease"})"), "null");
  EXPECT_EQ(h.call("update_set_auto_check", R"({"on":false})"), "null");
  // A refresh wakes the watchers; nothing else moved.
  bool woke = false;
  boost::asio::co_spawn(
      h.io, [&]() -> base::Awaitable<void> { woke = (co_await watcher.changed()).has_value(); }, boost::asio::detached);
  // A loop that has run out of work stays stopped until it is restarted; without this, run would
  // return at once and woke would stay false.
  h.io.restart();
  h.io.run();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(std::filesystem::exists(h.dir.config()));
  EXPECT_TRUE(h.shell.log->empty());
}

TEST(Commands, SwitchToHostLeavesConsoleModeAndDestroysMain) {
  ShellAppHarness h;
  h.shell.labels = {"main", "host"};
  // The content of the identity doesn't matter, only that it is gone after the switch.
  h.state.console_identity.emplace();
  h.state.status.modify([](StatusValue& v) { v.console_mode = true; });
  EXPECT_EQ(h.call("switch_to_host"), "null");
  EXPECT_FALSE(h.state.status.borrow().console_mode);
  EXPECT_FALSE(h.state.console_identity);
  EXPECT_EQ(h.shell.labels, (std::vector<std::string>{"host"}));
}

// Both the code and the time of last use grow with n, so a higher n is the more recent device: 249
// gives the code 100249.
config::Device device(int n) {
  config::Device d;
  d.code = std::to_string(100000 + n);
  d.name = "pc" + std::to_string(n);
  d.last_used = 1'700'000'000'000 + n;
  return d;
}

// The arguments of devices_save for the devices from, from + 1 and so on: a count of 1 from 50
// holds just the code 100050.
std::string devices_arg(int count, int from = 0) {
  std::vector<config::Device> list;
  for (int i = 0; i < count; ++i) list.push_back(device(from + i));
  return json{{"devices", json::parse(config::devices_to_json(list).dump())}}.dump();
}

TEST(DeviceCommands, LoadOfNothingOrOfABrokenFileIsEmpty) {
  base::testing::LogCapture log("warn");
  ShellAppHarness h;
  EXPECT_EQ(h.call("devices_load"), "[]");
  // The empty text is found in every line, so this says that a missing file logs no warning at
  // all.
  EXPECT_TRUE(log.lines_with("").empty());
  config::testing::write_file(h.dir.config(), "not = [valid\n");
  EXPECT_EQ(h.call("devices_load"), "[]");
  EXPECT_EQ(log.lines_with("isn't valid TOML").size(), 1u);
}

TEST(DeviceCommands, SavesTheConsolesListAndKeepsAnotherAccountsDevices) {
  ShellAppHarness a;
  // The console keeps at most 50 devices of its own, the most recent.
  EXPECT_EQ(a.call("devices_save", devices_arg(250)), "null");
  const auto stored =
      config::parse_device_tables(toml::Document::parse(config::testing::read_file(a.dir.config())).value());
  // Of the devices 0 to 249 the 50 latest stay, the newest first, so the first stored code is
  // 100249.
  ASSERT_EQ(stored.size(), 50u);
  EXPECT_EQ(config::decrypt_device_code(stored[0], a.keys)->code, "100249");

  // A second account on the same file.
  platform::AccountKeyProtection other{a.dir.path() / "other"};
  // The copy refers to the same store, state and loop as the first account; only the key
  // protection differs. It has to outlive the handler made from it.
  ShellApp b_app = a.app;
  b_app.data_protection = &other;
  const CommandHandler b_handler = invoke_handler(b_app);
  EXPECT_EQ(a.call("devices_save", devices_arg(2)), "null");
  std::optional<CommandResult> answer;
  // This handler is called directly and not through the harness, so the test runs the loop itself
  // until the answer is there.
  b_handler(Command{"devices_save", devices_arg(1, 50), "main"}, [&](CommandResult r) { answer = r; });
  a.io.restart();
  a.io.run();
  EXPECT_EQ(answer, "null");
  b_handler(Command{"devices_load", "{}", "main"}, [&](CommandResult r) { answer = r; });
  a.io.restart();
  a.io.run();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(json::parse(**answer).size(), 1u);
  EXPECT_EQ(json::parse(**answer)[0].at("code"), "100050");
  // A's save after B's keeps B's device; A sees only its own.
  EXPECT_EQ(a.call("devices_save", devices_arg(3)), "null");
  const json mine = json::parse(a.call("devices_load").value());
  EXPECT_EQ(mine.size(), 3u);
  b_handler(Command{"devices_load", "{}", "main"}, [&](CommandResult r) { answer = r; });
  a.io.restart();
  a.io.run();
  EXPECT_EQ(json::parse(**answer).size(), 1u);
}

TEST(DeviceCommands, AServiceClientSendsTheListOrSaysTheServiceIsUnreachable) {
  ShellAppHarness h;
  h.state.service_client = true;
  // With neither a pipe nor a connected service, the list can't be handed over and the page is
  // told so.
  EXPECT_EQ(h.call("devices_save", devices_arg(1)),
            std::unexpected(failed("the Quillet service isn't reachable from this session")));
  h.pipe = true;
  h.state.status.modify([](StatusValue& v) { v.service = ServiceLink{.connected = true}; });
  EXPECT_EQ(h.call("devices_save", devices_arg(1)), "null");
  ASSERT_EQ(h.pushed.size(), 1u);
  const auto& sent = std::get<service::to_agent::SaveDevices>(h.pushed[0]).devices;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].code, "100000");  // protected for this account
  EXPECT_FALSE(std::filesystem::exists(h.dir.config()));
}

}  // namespace
}  // namespace quillet::shell
