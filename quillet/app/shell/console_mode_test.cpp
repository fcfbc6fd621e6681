/*
 * Checks the ways into and out of console mode and what each leaves in the state, the status, the
 * windows and config.toml. The harness's loop is run by hand, so a test can look at the state
 * between the call that queues a task and the task itself. One test goes through the real console
 * socket to see which pages are admitted and when they are cut off. The last covers the switch of
 * the interface language.
 */
#include "quillet/app/shell/console_mode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillet/app/console/testing/console_client.hpp"
#include "quillet/app/shell/mode_switch.hpp"
#include "quillet/app/shell/testing/shell_app_harness.hpp"
#include "quillet/app/shell/ui_language_switch.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::shell {
namespace {

using testing::ShellAppHarness;

TEST(ModeSwitch, HostModeStaysAsItIs) {
  base::testing::LogCapture log;
  ShellAppHarness h;
  h.state.console_identity.emplace();  // never held in host mode; left alone here
  // The identity serves as a marker: had the switch gone past its check of the mode, it would have
  // been wiped.
  switch_mode(h.state);
  EXPECT_TRUE(log.lines_with("switching mode").empty());
  EXPECT_TRUE(h.state.console_identity);
}

TEST(ModeSwitch, ConsoleModeEndsWithTheIdentityWipedAndTheServerConnecting) {
  base::testing::LogCapture log;
  ShellAppHarness h;
  h.state.console_identity.emplace();
  // Starts from connected, so the connecting found at the end must have been set by the switch.
  h.state.status.modify([](StatusValue& v) {
    v.console_mode = true;
    v.console_server = {link::relay::ServerState::Kind::connected, std::nullopt};
  });
  switch_mode(h.state);
  const auto lines = log.lines_with("switching mode");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mode=Host"), std::string::npos) << lines[0];
  EXPECT_FALSE(h.state.console_identity);
  const StatusValue v = h.state.status.borrow();
  EXPECT_FALSE(v.console_mode);
  EXPECT_EQ(v.console_server.kind, link::relay::ServerState::Kind::connecting);
}

TEST(ModeSwitch, TheConsoleWindowsEndTakesItsPopoutsAndEveryFolder) {
  ShellAppHarness h;
  h.shell.labels = {"main", "host", "popout-a", "popout-b"};
  for (const char* d : {"a", "b", "c"}) h.state.record_webview_dir(h.dir.path() / d);
  h.state.status.modify([](StatusValue& v) { v.console_mode = true; });
  std::vector<std::filesystem::path> removed;
  // Collects the folders instead of deleting them, so the test can count what would be removed.
  const auto remove = [&](std::filesystem::path p) { removed.push_back(std::move(p)); };

  // Neither another window's end nor a mere request to close the main one may touch pop-outs or
  // folders.
  on_main_window_event(h.shell, h.state, {"host", WindowEventKind::Destroyed}, remove);
  on_main_window_event(h.shell, h.state, {"main", WindowEventKind::CloseRequested}, remove);
  EXPECT_TRUE(h.shell.log->empty());
  EXPECT_TRUE(removed.empty());

  // While the application exits the mode stays.
  h.state.app_exiting = true;
  on_main_window_event(h.shell, h.state, {"main", WindowEventKind::Destroyed}, remove);
  // Only the pop-outs are destroyed along with main; the host window stays out of it.
  EXPECT_EQ(*h.shell.log, (std::vector<std::string>{"destroy popout-a", "destroy popout-b"}));
  EXPECT_EQ(removed.size(), 3u);
  // The folders were taken out of the state when they were handed to the remover, so a later event
  // can't remove them twice.
  EXPECT_TRUE(h.state.take_webview_dirs().empty());
  EXPECT_TRUE(h.state.status.borrow().console_mode);

  h.state.app_exiting = false;
  // No pop-outs or folders are left by now; this second event is there to show the mode ending
  // once the application isn't exiting.
  on_main_window_event(h.shell, h.state, {"main", WindowEventKind::Destroyed}, remove);
  EXPECT_FALSE(h.state.status.borrow().console_mode);
}

TEST(ConsoleMode, TheFirstEntryMakesAndSavesAKeyThatTheNextStartLoads) {
  ShellAppHarness h;
  ASSERT_TRUE(h.store.ensure_file());
  enter_console_mode(h.app);
  ASSERT_TRUE(h.state.console_identity);
  const Identity first = *h.state.console_identity;
  // The identity, the mode and the opening flag are set before the call returns; the window itself
  // waits in the loop.
  EXPECT_TRUE(h.state.status.borrow().console_mode);
  EXPECT_TRUE(h.state.console_opening);
  h.io.run();  // the window task
  // The flag falls once the window task has run, which lets a later entry open a window again.
  EXPECT_FALSE(h.state.console_opening);
  ASSERT_EQ(h.shell.built.size(), 1u);
  EXPECT_EQ(h.shell.built[0].label, "main");
  EXPECT_EQ(h.shell.built[0].title, "Quillet Console");
  EXPECT_FALSE(h.shell.built[0].decorated);
  EXPECT_EQ(h.shell.log->back(), "focus main");

  const std::string text = config::testing::read_file(h.dir.config());
  EXPECT_NE(text.find("[controller]"), std::string::npos);
  const auto loaded = load_console_identity(h.store, h.keys);
  ASSERT_TRUE(loaded);
  // Compares both halves although only the secret one is stored, so the public key derived on
  // loading must match too.
  EXPECT_TRUE(*loaded == first);
  // The public half belongs to the secret one.
  auto again = new_console_identity();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again == first);

  // Another account can't open it and makes its own.
  platform::AccountKeyProtection other{h.dir.path() / "other"};
  // The key in the file is bound to the first account's protection; for the other one the file
  // holds nothing it can open, which is no error.
  EXPECT_FALSE(load_console_identity(h.store, other));
}

TEST(ConsoleMode, AServiceClientSendsItsNewKeyToTheService) {
  ShellAppHarness h;
  h.state.service_client = true;
  // The pipe alone is enough for the key to be sent; the status isn't marked as connected here.
  h.pipe = true;
  enter_console_mode(h.app);
  ASSERT_EQ(h.pushed.size(), 1u);
  const auto& key = std::get<service::to_agent::SaveControllerKey>(h.pushed[0]).key;
  auto secret = secrets::decrypt_secret(key, secrets::SecretPurpose::console_identity, h.keys);
  ASSERT_TRUE(secret);
  // The decrypted bytes are compared with the start of the identity, where its secret half lies.
  EXPECT_TRUE(std::equal(secret->span().begin(), secret->span().end(), h.state.console_identity->data()));
  // For a service client the file belongs to the service, so this process must not create it.
  EXPECT_FALSE(std::filesystem::exists(h.dir.config()));
}

TEST(ConsoleMode, TheConsoleSocketSeesTheModeAndTheIdentity) {
  ShellAppHarness h;
  AppConsoleShell console(h.state, h.io.get_executor());
  // The watch is made before console mode begins and must show the change without being made
  // again.
  auto watch = console.watch_mode();
  EXPECT_FALSE(watch->console_mode());
  EXPECT_FALSE(console.console_identity());
  enter_console_mode(h.app);
  EXPECT_TRUE(watch->console_mode());
  EXPECT_TRUE(console.console_identity());
  EXPECT_EQ(console.page_sources(), (std::vector<std::string>{"quillet://app"}));
  console.mirror_server_state({link::relay::ServerState::Kind::connected, std::nullopt});
  EXPECT_EQ(h.state.status.borrow().console_server.kind, link::relay::ServerState::Kind::connected);
}

TEST(ConsoleMode, ThePagesOfTheShellAreAdmittedUntilTheSwitchToHost) {
  ShellAppHarness h;
  console::ConsoleApp app;
  app.runtime = h.io.get_executor();
  app.shell = std::make_shared<AppConsoleShell>(h.state, h.io.get_executor());
  app.controller = std::make_shared<link::controller::ControllerConfig>(link::controller::ControllerConfig{
      link::relay::RelayServer{"no-port-here", "desk", "TestOS", link::relay::FixedPin{}}});
  app.app_info = {.server = "relay.example:4433", .pinned = true, .hostname = "desk",
                  .lang = [] { return std::string("en"); }};
  console::ConsoleAddress address;
  // The command that returns the address needs both of these; they are set before the call as they
  // would be once the application runs.
  h.app.console_address = &address;
  h.app.console_app = &app;
  enter_console_mode(h.app);
  const auto url = h.call("console_url");
  ASSERT_TRUE(url) << url.error();
  // The answer is a JSON string, so it is parsed to get the bare address out of its quotes.
  const auto where = console::testing::ConsoleUrl::parse(nlohmann::json::parse(*url).get<std::string>());

  // An empty value means that the step hasn't happened yet, which the loop conditions below tell
  // apart from a refusal.
  std::optional<bool> stranger_admitted;
  std::optional<bool> admitted;
  std::optional<bool> closed;
  boost::asio::co_spawn(
      h.io,
      [&]() -> base::Awaitable<void> {
        // The stranger uses the very same address; only its origin differs, so the refusal is due
        // to the origin.
        auto stranger = co_await console::testing::TestPage::open(where, "http://127.0.0.1:8080");
        stranger_admitted = stranger.has_value();
        auto page = co_await console::testing::TestPage::open(where, "quillet://app");
        admitted = page.has_value();
        if (!page) co_return;
        // Reads until the connection ends.
        for (;;) {
          auto message = co_await (*page)->read();
          if (!message) break;
        }
        closed = true;
      },
      boost::asio::detached);
  // Runs only until the page has its answer: the coroutine goes on reading, and the connection has
  // to be open still when the mode changes.
  ASSERT_TRUE(h.run_until([&] { return admitted.has_value(); }));
  EXPECT_FALSE(*stranger_admitted);
  ASSERT_TRUE(*admitted);
  // Nothing closes the page from the test's side, so its read can only end because leaving console
  // mode ends the connection.
  switch_to_host(h.app);
  EXPECT_TRUE(h.run_until([&] { return closed.has_value(); }));
}

TEST(UiLanguageSwitch, SavesAndRefreshesEvenWhenUnchangedButLogsOnlyAChange) {
  base::testing::LogCapture log;
  ShellAppHarness h;
  ASSERT_TRUE(h.store.ensure_file());
  auto watcher = h.state.status.subscribe(h.io.get_executor());
  EXPECT_EQ(h.call("set_language", R"({"lang":"zh"})"), "null");
  EXPECT_EQ(h.language.current(), config::UiLanguage::Zh);
  EXPECT_EQ(log.lines_with("switching UI language").size(), 1u);
  EXPECT_NE(log.lines_with("switching UI language")[0].find("lang=Zh"), std::string::npos);
  EXPECT_NE(config::testing::read_file(h.dir.config()).find("language = \"zh\""), std::string::npos);

  config::testing::write_file(h.dir.config(), config::testing::read_file(h.dir.config()) + "\n# hand edit\n");
  // Marks everything so far as seen, so only the switch to the same language on the next line can
  // wake the watcher.
  watcher.read_and_mark([](const StatusValue&) { return 0; });
  switch_ui_language(h.app, config::UiLanguage::Zh);
  // Still one line, from the first switch: choosing Zh again refreshes the status but isn't logged
  // as a change.
  EXPECT_EQ(log.lines_with("switching UI language").size(), 1u);
  bool woke = false;
  boost::asio::co_spawn(
      h.io, [&]() -> base::Awaitable<void> { woke = (co_await watcher.changed()).has_value(); }, boost::asio::detached);
  h.io.restart();
  h.io.run();
  EXPECT_TRUE(woke);

  // A service client sends it instead.
  h.state.service_client = true;
  h.pipe = true;
  switch_ui_language(h.app, config::UiLanguage::En);
  // Exactly one message: the two earlier switches, made before this was a service client, sent
  // nothing through the pipe.
  ASSERT_EQ(h.pushed.size(), 1u);
  EXPECT_EQ(std::get<service::to_agent::SetLanguage>(h.pushed[0]).lang, config::UiLanguage::En);
}

}  // namespace
}  // namespace quillet::shell
