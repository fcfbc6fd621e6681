// The run events and the exit's order, over the recording shell.
#include <gtest/gtest.h>

#include <unistd.h>

#include "quillet/app/shell/commands.hpp"
#include "quillet/app/shell/host_window.hpp"
#include "quillet/app/shell/run_events.hpp"
#include "quillet/app/shell/testing/fake_shell.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using Log = std::vector<std::string>;

// The fake shell and the recorded steps write to one shared log, so a single comparison shows the
// order across both.
struct RunEventsTest : ::testing::Test {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  testing::FakeShell shell{log};
  AppState state{SharedStatus::create()};
  ExitSteps steps{
      .end_remote_control =
          [this] {
            // The entry's text changes if the link or the console identity is still there, so
            // comparing the log also proves that the link was released before this step.
            std::lock_guard lock(state.link_mutex);
            log->push_back(state.host_link || state.console_identity ? "on_exit with a link" : "on_exit");
          },
      .shutdown_virtual_displays = [this] { log->push_back("virtual displays"); },
      .remove_dir = [this](const fs::path& p, base::Duration d) {
        // Cut to whole seconds: a limit of 3 s for /rt/a is logged as "remove /rt/a 3".
        log->push_back(fmt::format("remove {} {}", p.string(), std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      },
  };
};

TEST_F(RunEventsTest, AnExitRequestIsRefusedOnlyWithoutACode) {
  // No code, zero and non-zero: zero is still a code, so the handler must test whether one is
  // present and not its value.
  for (const std::optional<int> code : {std::optional<int>(), std::optional<int>(0), std::optional<int>(3)}) {
    bool prevented = false;
    on_run_event(shell, state, ExitRequested{code, [&] { prevented = true; }}, steps);
    EXPECT_EQ(prevented, !code.has_value());
  }
  EXPECT_TRUE(log->empty()) << "a request alone shuts nothing down";
  EXPECT_FALSE(state.app_exiting);
}

TEST_F(RunEventsTest, TheExitRunsInOrder) {
  // "main" stands between the pop-outs, so the expected log shows that they go first whatever the
  // order of the labels.
  shell.labels = {"host", "popout-1", "main", "popout-2"};
  state.record_webview_dir("/rt/quillet-webview-a");
  state.record_webview_dir("/rt/quillet-webview-b");
  {
    // The lock ends with this block: the exit below runs the recorded end_remote_control, which
    // takes the same mutex on this thread.
    std::lock_guard lock(state.link_mutex);
    state.host_link = PipeLink{};
    state.console_identity = base::SecretArray<64>();
  }
  on_run_event(shell, state, Exit{}, steps);
  EXPECT_TRUE(state.app_exiting);
  EXPECT_EQ(*log, (Log{"on_exit", "virtual displays", "destroy popout-1", "destroy popout-2", "destroy main",
                       "remove /rt/quillet-webview-a 3", "remove /rt/quillet-webview-b 3"}));
  EXPECT_EQ(shell.labels, (std::vector<std::string>{"host"})) << "the host window ends with the process";
  // Taking the folders also empties the record, so the exit has left none to be removed a second
  // time.
  EXPECT_TRUE(state.take_webview_dirs().empty());
}

TEST_F(RunEventsTest, WithNothingOpenNothingIsDestroyedOrRemoved) {
  // Without a "main" label the existence check skips the console window, so no destroy entry is
  // logged.
  shell.labels = {"host"};
  base::testing::LogCapture capture("debug");
  on_run_event(shell, state, Exit{}, steps);
  EXPECT_EQ(*log, (Log{"on_exit", "virtual displays"}));
  EXPECT_TRUE(capture.lines_with("").empty());
}

TEST_F(RunEventsTest, AFolderThatWontGoIsReportedOnceAndTheExitEnds) {
  base::testing::LogCapture capture;
  const fs::path busy = fs::temp_directory_path() / fmt::format("quillet-webview-busy-{}", ::getpid());
  state.record_webview_dir(busy);
  // Swaps the recording step for the real removal. With a limit of zero and a manual clock the
  // test spends no real time on retries, and the remover given always answers busy.
  steps.remove_dir = [](const fs::path& p, base::Duration d) {
    base::ManualClock clock;
    (void)d;
    remove_dir_with_retry(p, base::Duration::zero(), clock,
                          [](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); });
  };
  on_run_event(shell, state, Exit{}, steps);
  EXPECT_EQ(capture.lines_with("can't remove temporary directory " + busy.string()).size(), 1u);
}

TEST_F(RunEventsTest, PopoutsAreTheirPrefixedLabelsOnly) {
  // Near misses: "popout" lacks the hyphen, "xpopout-1" has the prefix but not at its start, and
  // "Popout-1" differs in case. The bare "popout-" matches.
  shell.labels = {"popout-", "popout", "main", "popout-x", "xpopout-1", "Popout-1"};
  // The fake logs a refused destroy but keeps its label, which is why "popout-" shows up in both
  // expectations below.
  shell.refuse_destroy = {"popout-"};
  destroy_popouts(shell);
  EXPECT_EQ(*log, (Log{"destroy popout-", "destroy popout-x"})) << "a refusal doesn't stop the next";
  EXPECT_EQ(shell.labels, (std::vector<std::string>{"popout-", "popout", "main", "xpopout-1", "Popout-1"}));

  log->clear();
  // Listed after "main", yet destroyed before it.
  shell.labels = {"main", "popout-1"};
  quit_app(shell);
  EXPECT_EQ(*log, (Log{"destroy popout-1", "destroy main", "remove tray quillet"}));
}

TEST_F(RunEventsTest, TheHostWindowRecordsItsFolderEvenWhenItFails) {
  const fs::path rt = fs::temp_directory_path() / fmt::format("quillet-host-window-{}", ::getpid());
  fs::create_directories(rt);
  window_task(shell, state, rt, config::UiLanguage::Zh);
  ASSERT_EQ(shell.built.size(), 1u);
  const WindowSpec& spec = shell.built[0];
  EXPECT_EQ(spec.label, "host");
  EXPECT_EQ(spec.page, "index.html");
  EXPECT_EQ(spec.title, "SorvelDesk");
  EXPECT_EQ(spec.inner_size, (Size{360, 180}));
  EXPECT_EQ(spec.min_inner_size, (Size{280, 140}));
  EXPECT_EQ(spec.background, (Rgba{9, 11, 16, 255}));
  EXPECT_EQ(spec.scripts, (std::vector<std::string>{"window.__QUILLET_HOST__ = true; window.__QUILLET_LANG__ = \"zh\";"}));
  EXPECT_TRUE(fs::is_directory(spec.data_dir));
  EXPECT_EQ(spec.data_dir.parent_path(), rt);

  base::testing::LogCapture capture;
  // The folder is made and recorded before the window is built, so a refused build still leaves
  // its folder to the exit.
  shell.refuse_build = true;
  window_task(shell, state, rt, config::UiLanguage::En);
  EXPECT_EQ(capture.lines_with("can't open the host window: no display").size(), 1u);
  const auto dirs = state.take_webview_dirs();
  // One folder from the window that was built and one from the refused build.
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], spec.data_dir);

  // The parent folder doesn't exist, so this attempt already fails at making the data folder and
  // never gets as far as the window.
  window_task(shell, state, rt / "missing", config::UiLanguage::En);
  EXPECT_EQ(capture.lines_with("can't open the host window: can't make").size(), 1u);
  fs::remove_all(rt);
}

}  // namespace
}  // namespace quillet::shell
