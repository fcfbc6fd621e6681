// For tests: the commands' application around a fake shell and clipboard, a
// config.toml in a scratch folder and this test's own key, with the tasks
// run on one io_context and the background jobs run at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "quillet/app/clipboard/testing/fake_clipboard.hpp"
#include "quillet/app/config/test_support.hpp"
#include "quillet/app/shell/commands.hpp"
#include "quillet/app/shell/testing/fake_shell.hpp"
#include "quillet/platform/linux/account_key_protection.hpp"

namespace quillet::shell::testing {

class ShellAppHarness {
 public:
  ShellAppHarness() {
    app.push_agent = [this](service::ToAgent m) {
      if (!pipe) return false;
      pushed.push_back(std::move(m));
      return true;
    };
    app.tray_action = [this](std::string_view id) { tray.emplace_back(id); };
    app.language = &language;
  }

  // The command's answer once its tasks have given it (at most 10 s).
  CommandResult call(std::string name, std::string args = "{}", std::string label = "main") {
    std::optional<CommandResult> answer;
    handler(Command{std::move(name), std::move(args), std::move(label)},
            [&answer](CommandResult r) { answer = std::move(r); });
    run_until([&] { return answer.has_value(); });
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  // Runs the io_context's handlers until `done` holds or 10 s have passed.
  template <class F>
  bool run_until(F done) {
    io.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(100));
    return done();
  }

  config::testing::ScratchDir dir;
  config::Store store{dir.config(), [] { return config::UiLanguage::En; }};
  platform::AccountKeyProtection keys{dir.path() / "keys"};
  boost::asio::io_context io;
  FakeShell shell;
  std::shared_ptr<clipboard::testing::FakeClipboard> clipboard = std::make_shared<clipboard::testing::FakeClipboard>();
  AppState state{SharedStatus::create()};
  config::UiLanguageCell language;
  bool pipe = false;  // a service client's pipe takes commands
  std::vector<service::ToAgent> pushed;
  std::vector<std::string> tray;
  ShellApp app{.shell = shell,
               .state = state,
               .runtime_dir = dir.path(),
               .runtime = io.get_executor(),
               .blocking = io.get_executor(),
               .clipboard = clipboard,
               .files = io.get_executor(),
               .store = &store,
               .data_protection = &keys,
               .spawn_job = [](std::function<void()> job) { job(); }};
  CommandHandler handler = invoke_handler(app);
};

}  // namespace quillet::shell::testing
