// The console window and its pop-outs as real windows on an X server of the
// test's own with two monitors, and the clipboard commands on the program's
// clipboard layer there.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "quillet/app/shell/background_jobs.hpp"
#include "quillet/app/shell/commands.hpp"
#include "quillet/app/shell/console_window.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/gtk/gtk_shell.hpp"
#include "quillet/platform/linux/x11/selection_clipboard.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The console page of the test: two pop-outs asked for under one label.
constexpr std::string_view kPage =
    R"(<!doctype html><html><body><script type="module" src="/opener.js"></script></body></html>)";
// The part after `#` becomes the label by which the test looks the pop-out up. The second request
// must give null. The report brings both outcomes and the injected language back to the test's
// command handler.
constexpr std::string_view kOpener = R"js(
const shell = window.__QUILLET_SHELL__;
const w = window.open("about:blank#popout-a1");
if (w) w.document.title = "display two";
const again = window.open("about:blank#popout-a1");
shell.invoke("report", { opened: w !== null, again: again === null, lang: window.__QUILLET_LANG__ });
)js";

// The page answers under both of its paths and carries the release content policy, so the pop-outs
// are opened under that policy too.
base::Result<PageAsset> test_assets(std::string_view path) {
  if (path == "/" || path == "/index.html") {
    return PageAsset{.bytes = std::string(kPage), .media_type = "text/html", .csp = release_csp()};
  }
  if (path == "/opener.js") return PageAsset{.bytes = std::string(kOpener), .media_type = "text/javascript"};
  return base::fail(base::Error::typed(AssetNotFound{}, "not found"));
}

// Runs `f` once on the GTK loop after `ms`. The timeout owns the heap copy: G_SOURCE_REMOVE ends
// it after one call, and the destroy function then deletes the copy.
template <class F>
void later(F f, guint ms = 0) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) {
        (*static_cast<F*>(p))();
        return G_SOURCE_REMOVE;
      },
      new F(std::move(f)), [](gpointer p) { delete static_cast<F*>(p); });
}

// Calls `check` every 50 ms until it holds or 15 s have passed, then `then`.
void poll(std::function<bool()> check, std::function<void(bool)> then, int left = 300) {
  // On the last round `check` runs a second time to give `then` its result, so it must have no
  // side effects. The default of 300 rounds at 50 ms makes the 15 s.
  if (check() || left == 0) {
    then(check());
    return;
  }
  // Each round is a timeout of its own rather than a sleep, so the loop keeps running in between
  // and the windows awaited can make progress.
  later([check = std::move(check), then = std::move(then), left]() mutable { poll(std::move(check), std::move(then), left - 1); },
        50);
}

// The X server and GTK's initialization are shared by the suite, while the shell, state, thread
// pool and clipboard are made anew for each test. `app_` refers to the members above it, so it has
// to stay the last one: it is built after them and destroyed before them.
class ConsoleWindowXvfb : public ::testing::Test {
 protected:
  // The 3840 pixel wide screen is split into two monitors of 1920 each. DISPLAY and the locale
  // must be set before gtk_init_check, which reads them.
  static void SetUpTestSuite() {
    auto xvfb = platform::x11::testing::Xvfb::start("3840x1080x24");
    ASSERT_TRUE(xvfb) << fmt::format("{:#}", xvfb.error());
    xvfb_ = std::move(*xvfb).release();
    ASSERT_TRUE(xvfb_->set_monitors({{"L", 0, 0, 1920, 1080, true}, {"R", 1920, 0, 1920, 1080, false}}));
    ::setenv("DISPLAY", xvfb_->display_name().c_str(), 1);
    // These variables take precedence over LANG for messages. Without them C.UTF-8 decides, and
    // the tests can expect the English title and "en".
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
    ::setenv("LANG", "C.UTF-8", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() { delete xvfb_; }

  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / fmt::format("quillet-console-window-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Called on the window loop, as the page's commands come; waited for off it.
  CommandResult call_on_loop(const std::string& name, const std::string& args = "{}") {
    // Shared with the reply, which may come after the 60 s wait has been given up: the promise
    // must still exist then. Call this off the loop only, since waiting on the loop would block
    // the very task that gives the answer.
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto answered = answer->get_future();
    if (!shell_.post([this, name, args, answer] {
          invoke_handler(app_)(Command{name, args, "main"},
                               [answer](CommandResult r) { answer->set_value(std::move(r)); });
        })) {
      return std::unexpected(std::string("the loop has ended"));
    }
    if (answered.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return answered.get();
  }

  // Runs `change` and waits until the clipboard's owner has changed.
  void new_owner(const std::function<void()>& change) {
    // Read before `change` runs, or a quick change of owner would go unseen. If none comes within
    // 30 s, the check at the end fails instead of the test hanging.
    const auto before = app_.clipboard->sequence();
    change();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (app_.clipboard->sequence() == before && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(app_.clipboard->sequence(), before);
  }

  static platform::x11::testing::Xvfb* xvfb_;
  fs::path dir_;
  gtk::GtkShell shell_{{.assets = test_assets, .icon_pngs = {}}};
  AppState state_{SharedStatus::create()};
  boost::asio::thread_pool files_{2};
  BackgroundJobs jobs_;
  // The program's clipboard layer on the test's X server; it goes before
  // the server does, which GTK's handler of a lost server would take for its
  // own and end the process.
  ShellApp app_{.shell = shell_,
                .state = state_,
                .runtime_dir = dir_,
                .clipboard = std::make_shared<platform::x11::SelectionClipboard>(xvfb_->display_name()),
                .files = files_.get_executor(),
                .spawn_job = jobs_.starter()};
};

platform::x11::testing::Xvfb* ConsoleWindowXvfb::xvfb_ = nullptr;

// Reads the clipboard from a separate process, as another X client would. `timeout` bounds the
// wait for an owner that doesn't answer, and a failure to start gives an empty string.
std::string xclip_paste() {
  std::string out;
  std::FILE* p = ::popen("timeout 60 xclip -selection clipboard -o -t UTF8_STRING", "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The commands are sent from a second thread because the main one is busy in `run`. The script's
// `exit(0)` makes `run` return, and only then is the thread joined.
TEST_F(ConsoleWindowXvfb, TheClipboardCommandsNeverWaitOnTheWindowLoop) {
  base::testing::LogCapture log;
  const CommandResult none = std::unexpected(std::string(R"({"kind":"noClipboardText"})"));
  std::thread script([&] {
    // No code is set yet: the action still answers "null", but nothing is logged as copied.
    EXPECT_EQ(call_on_loop("host_action", R"({"id":"copy_code"})"), "null");
    EXPECT_TRUE(log.lines_with("copied").empty());
    // The code is copied as six digits, so 42 becomes "000042". `clipboard_text` returns the same
    // text as a JSON string, with its quotes.
    state_.status.modify([](StatusValue& v) { v.host.code = 42; });
    new_owner([&] { EXPECT_EQ(call_on_loop("host_action", R"({"id":"copy_code"})"), "null"); });
    EXPECT_EQ(log.lines_with("control code copied").size(), 1u);
    EXPECT_EQ(xclip_paste(), "000042");
    EXPECT_EQ(call_on_loop("clipboard_text"), R"("000042")");

    // The window itself holds the clipboard, as after a copy in its page: it
    // answers the read from the loop that the command came on.
    new_owner([&] {
      ASSERT_TRUE(shell_.on_loop(
          [] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "copied in the page", -1); }, 5s));
    });
    EXPECT_EQ(call_on_loop("clipboard_text"), R"("copied in the page")");
    new_owner([&] {
      ASSERT_TRUE(shell_.on_loop(
          [] {
            // An 8-bit RGB picture of 4 by 4 pixels. The clipboard takes its own reference, so
            // this one is dropped after the picture is set.
            GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
            gdk_pixbuf_fill(picture, 0xff0000ff);
            gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), picture);
            g_object_unref(picture);
          },
          5s));
    });
    // The clipboard has an owner but offers no text, which must come back as the `noClipboardText`
    // error and not as an empty string.
    EXPECT_EQ(call_on_loop("clipboard_text"), none);

    // Another program's text; xclip stays behind serving it.
    new_owner([] { EXPECT_EQ(std::system("printf '%s' 'héllo 中文 😀' | timeout 60 xclip -selection clipboard -i"), 0); });
    // Expected text is made by the JSON library, which adds the quotes and keeps the UTF-8
    // characters as they are.
    EXPECT_EQ(call_on_loop("clipboard_text"), json("héllo 中文 😀").dump());
    shell_.exit(0);
  });
  EXPECT_EQ(shell_.run(), 0);
  script.join();
}

TEST_F(ConsoleWindowXvfb, TheConsoleIsUndecoratedAndItsPopoutGoesToTheFreeMonitor) {
  base::testing::LogCapture log("warn");
  json report;
  const CommandHandler commands = invoke_handler(app_);
  shell_.set_command_handler([&](const Command& c, CommandReply reply) {
    // Only "report" is the test's own; other commands go to the program's real handler.
    if (c.name != "report") return commands(c, std::move(reply));
    report = json::parse(c.args_json);
    reply(std::string("null"));
    poll(
        [&] {
          const auto look = shell_.look("popout-a1");
          const auto rect = shell_.outer_rect("popout-a1");
          // Four fifths of the right monitor, centred: 1920 * 0.8 = 1536 and 1080 * 0.8 = 864, so
          // x = 1920 + (1920 - 1536) / 2 = 2112 and y = (1080 - 864) / 2 = 108.
          return look && look->title == "display two" && rect && *rect == Rect{2112, 108, 1536, 864};
        },
        [&](bool placed) {
          const auto look = shell_.look("popout-a1");
          const auto rect = shell_.outer_rect("popout-a1");
          EXPECT_TRUE(placed) << (look ? look->title : "(no window)") << " "
                              << (rect ? fmt::format("{} {} {} {}", rect->x, rect->y, rect->width, rect->height) : "");
          shell_.exit(0);
        });
  });
  // Deferred until the loop runs. The flag is set first, as a tray click would, so that the check
  // after `run` shows that opening the window cleared it.
  later([&] {
    state_.console_opening = true;
    open_console_window(shell_, state_, dir_);
  });
  EXPECT_EQ(shell_.run(), 0);
  EXPECT_FALSE(state_.console_opening);

  EXPECT_EQ(report, (json{{"opened", true}, {"again", true}, {"lang", "en"}}));
  // One warning for the one repeated request under the label.
  EXPECT_EQ(log.lines_with("popout window already exists").size(), 1u);
  const auto look = shell_.look("main");
  ASSERT_TRUE(look);
  EXPECT_EQ(look->title, "Quillet Console");
  EXPECT_FALSE(look->decorated);
  const auto rect = shell_.outer_rect("main");
  ASSERT_TRUE(rect);
  // Without decorations the outer size equals the inner size asked for in the spec.
  EXPECT_EQ(rect->width, 1360);
  EXPECT_EQ(rect->height, 860);
  EXPECT_EQ(shell_.current_monitor("popout-a1")->area, (Rect{1920, 0, 1920, 1080}));
}

}  // namespace
}  // namespace quillet::shell
