// The desktop set-up over the fake shell: the tray it makes, the host or the
// service client it starts, the tray's clicks and menu, the host window's
// end without a tray, the command queue, and the per-user copy giving way to
// an all-users installation on a manual clock.
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "quillet/app/config/test_support.hpp"
#include "quillet/app/shell/background_jobs.hpp"
#include "quillet/app/shell/desktop_setup.hpp"
#include "quillet/app/shell/testing/fake_shell.hpp"
#include "quillet/app/shell/tray_menu.hpp"
#include "quillet/app/shell/tray_presentation.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/toml/document.hpp"

namespace quillet::shell {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

class FakeServices final : public service::ServiceManager {
 public:
  FakeServices(base::ManualClock& clock, std::shared_ptr<Log> log) : clock_(clock), log_(std::move(log)) {}
  std::optional<base::Duration> installed_after;  // none: never
  bool installed = true;                          // for open_service
  bool open_fails = false;
  bool stop_fails = false;

  base::Result<std::optional<service::ServiceHandle>> open_service() override {
    if (open_fails) return base::fail("access denied");
    if (!installed) return std::nullopt;
    return service::ServiceHandle{"Quillet"};
  }
  base::Result<std::filesystem::path> query_service_binary(const service::ServiceHandle&) override { return {}; }
  base::Result<bool> service_is_this_program() override { return false; }
  base::Result<bool> service_is_installed() override {
    return installed_after && clock_.now() - clock_.origin() >= *installed_after;
  }
  base::Result<void> stop_service_and_wait(const service::ServiceHandle&) override { return {}; }
  base::Result<void> stop_service(const service::ServiceHandle&) override {
    log_->push_back("stop service");
    if (stop_fails) return base::fail("ControlService(STOP)");
    return {};
  }
  // From a background job. While held, a start waits to be let go, then
  // takes a while more to come back.
  base::Result<void> start_installed_service() override {
    std::unique_lock lock(mutex_);
    ++starts;
    changed_.notify_all();
    if (held_) {
      changed_.wait_for(lock, 30s, [this] { return !held_; });
      lock.unlock();
      std::this_thread::sleep_for(100ms);
      lock.lock();
    }
    ++returned_;
    return base::fail("not installed");
  }
  int returned() {
    std::lock_guard lock(mutex_);
    return returned_;
  }
  int started() {
    std::lock_guard lock(mutex_);
    return starts;
  }
  bool wait_for_start() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return starts > 0; });
  }
  void hold_starts(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

 private:
  base::ManualClock& clock_;
  std::shared_ptr<Log> log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int starts = 0;      // guarded by mutex_
  int returned_ = 0;   // guarded by mutex_
  bool held_ = false;  // guarded by mutex_
};

class FakeRecords final : public service::InstallRecords {
 public:
  explicit FakeRecords(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  base::Result<std::optional<std::filesystem::path>> read_user_install_record() override { return std::nullopt; }
  base::Result<void> set_user_run_value(bool) override { return {}; }
  void yield_to_all_users_install() override { log_->push_back("yield"); }

 private:
  std::shared_ptr<Log> log_;
};

class DesktopSetupTest : public ::testing::Test {
 protected:
  DesktopSetupTest() {
    app.parts = {
        .services = &services,
        .records = &records,
        .store = &store,
        .clock = &clock,
        .executor = io.get_executor(),
        .runtime_dir = dir.path(),
        .autostart_setting = true,
        .language = [] { return config::UiLanguage::En; },
        .start_host =
            [this](const SharedStatus&, std::shared_ptr<link::host::SavedCode>) {
              log->push_back("start host");
              return host::HostHandle{};
            },
        .open_host_window = [this](Desktop&) { log->push_back("open host window"); },
        .open_console_window =
            [this](Desktop& a) {
              log->push_back("open console window");
              a.state.console_opening = false;
            },
        .spawn_job = jobs.starter(),
        .host_pipe_client = [this](SharedStatus status, base::Receiver<service::ToAgent> commands,
                                   std::function<void(int)>) {
          return pipe_client(std::move(status), std::move(commands));
        },
        .clip_pipe_client = [this]() -> base::Awaitable<void> {
          log->push_back("clip pipe");
          co_return;
        },
    };
  }
  base::Awaitable<void> pipe_client(SharedStatus status, base::Receiver<service::ToAgent> commands) {
    service_at_pipe_start = status.borrow().service;
    log->push_back("host pipe");
    receiver = std::move(commands);
    co_return;
  }

  void settle() {
    io.restart();
    io.poll();
  }
  Log take_log() { return std::exchange(*log, {}); }
  void console_mode() {
    state.status.modify([](StatusValue& v) { v.console_mode = true; });
  }
  TrayDoubleClick double_click() { return {}; }

  config::testing::ScratchDir dir;
  boost::asio::io_context io;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  testing::FakeShell shell{log};
  base::ManualClock clock;
  FakeServices services{clock, log};
  FakeRecords records{log};
  config::Store store{dir.config(), [] { return config::UiLanguage::En; }};
  AppState state{SharedStatus::create()};
  Desktop app{shell, state, {}};
  std::optional<std::optional<ServiceLink>> service_at_pipe_start;
  base::Receiver<service::ToAgent> receiver;
  // The desktop's own jobs, joined before anything they use goes.
  BackgroundJobs jobs;
};

TEST_F(DesktopSetupTest, OwnHostGetsTheTrayTheHostTheWindowAndTheStatusTask) {
  desktop_setup(app);
  EXPECT_EQ(take_log(), (Log{"tray quillet", "start host", "open host window"}));
  const TraySpec& tray = shell.trays.at("quillet");
  EXPECT_EQ(tray.tooltip, "SorvelDesk");
  EXPECT_EQ(tray.icon, tray_icon_image());
  EXPECT_FALSE(tray.menu_on_left_click);
  EXPECT_EQ(tray.menu, (TrayMenu{{"title", "SorvelDesk", false}, {"quit", "Quit", true}}));
  {
    std::lock_guard lock(state.link_mutex);
    ASSERT_TRUE(state.host_link);
    EXPECT_TRUE(std::holds_alternative<InProcessLink>(*state.host_link));
  }
  settle();
  EXPECT_EQ(shell.trays.at("quillet").tooltip, "SorvelDesk · Connecting to server…") << "the status task ran";
}

TEST_F(DesktopSetupTest, AServiceClientShowsTheServiceBeforeItsPipeStarts) {
  state.service_client = true;
  desktop_setup(app);
  settle();
  const Log steps = take_log();
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(Log(steps.begin(), steps.begin() + 4), (Log{"tray quillet", "open host window", "host pipe", "clip pipe"}));
  ASSERT_TRUE(service_at_pipe_start);
  EXPECT_EQ(*service_at_pipe_start, (ServiceLink{.connected = false, .running = false, .autostart = true}));
  std::unique_lock lock(state.link_mutex);
  ASSERT_TRUE(state.host_link);
  auto& pipe = std::get<PipeLink>(*state.host_link);
  push_agent_command(pipe.commands, service::to_agent::KickAll{});
  EXPECT_EQ(receiver.queued(), 1u);
  // Once the receiving end has gone a push is dropped, without waiting.
  receiver.close();
  push_agent_command(pipe.commands, service::to_agent::NewCode{});
  lock.unlock();
  for (int i = 0; i < 500 && services.started() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(services.started(), 1) << "start_service_or_warn ran on its thread";
}

TEST_F(DesktopSetupTest, WithoutATrayTheHostWindowsEndQuits) {
  base::testing::LogCapture capture;
  shell.refuse_tray = true;
  desktop_setup(app);
  EXPECT_EQ(capture.lines_with("no tray: no session bus").size(), 1u);
  EXPECT_EQ(capture.lines_with("closing the host window quits").size(), 1u);
  settle();
  take_log();
  on_window_event(app, {"main", WindowEventKind::Destroyed});
  on_window_event(app, {"host", WindowEventKind::Focused});
  settle();
  EXPECT_EQ(take_log(), Log{});
  on_window_event(app, {"host", WindowEventKind::Destroyed});
  settle();
  EXPECT_EQ(take_log(), Log{"exit 0"});
  std::lock_guard lock(state.link_mutex);
  EXPECT_FALSE(state.host_link) << "released on the way out";
}

// The host window closed while the service is still starting: the run's
// end waits for the start, which reports before anything it uses goes.
TEST_F(DesktopSetupTest, TheHostWindowsEndDuringTheServicesStartWaitsForIt) {
  base::testing::LogCapture capture;
  services.hold_starts(true);
  state.service_client = true;
  shell.refuse_tray = true;
  desktop_setup(app);
  settle();
  ASSERT_TRUE(services.wait_for_start());
  take_log();
  on_window_event(app, {"host", WindowEventKind::Destroyed});
  settle();
  EXPECT_EQ(take_log(), (Log{"stop service", "exit 0"}));
  services.hold_starts(false);
  jobs.join();  // as the run does once its loop has ended
  EXPECT_EQ(services.returned(), 1);
  EXPECT_EQ(capture.lines_with("can't start the Quillet service: not installed").size(), 1u);
}

TEST_F(DesktopSetupTest, WithATrayHostTheHostWindowsEndLeavesTheApplication) {
  base::testing::LogCapture capture;
  shell.tray_host = false;
  desktop_setup(app);
  EXPECT_EQ(capture.lines_with("no tray: no StatusNotifierWatcher").size(), 1u);
  shell.tray_host = true;  // a watcher came later: it counts
  settle();
  take_log();
  on_window_event(app, {"host", WindowEventKind::Destroyed});
  settle();
  EXPECT_EQ(take_log(), Log{});
}

TEST_F(DesktopSetupTest, TrayClicks) {
  // Host mode: a left click, a right click and a middle click do nothing.
  on_tray_icon_event(app, TrayClick{MouseButton::Left, ButtonState::Up});
  on_tray_icon_event(app, TrayClick{MouseButton::Right, ButtonState::Up});
  on_tray_icon_event(app, TrayClick{MouseButton::Middle, ButtonState::Up});
  on_tray_icon_event(app, TrayDoubleClick{MouseButton::Right});
  settle();
  EXPECT_EQ(take_log(), Log{});

  // Console mode without "main": two left clicks open one console window.
  console_mode();
  on_tray_icon_event(app, TrayClick{MouseButton::Left, ButtonState::Down});
  on_tray_icon_event(app, TrayClick{MouseButton::Left, ButtonState::Up});
  on_tray_icon_event(app, TrayClick{MouseButton::Left, ButtonState::Up});
  settle();
  EXPECT_EQ(take_log(), Log{"open console window"});
  EXPECT_FALSE(state.console_opening);
  shell.labels = {"main"};
  on_tray_icon_event(app, TrayClick{MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(take_log(), (Log{"unminimize main", "show main", "focus main"}));

  // A double click opens the host window, or raises it.
  on_tray_icon_event(app, TrayDoubleClick{MouseButton::Left});
  EXPECT_EQ(take_log(), Log{"open host window"});
  shell.labels = {"host"};
  on_tray_icon_event(app, TrayDoubleClick{MouseButton::Left});
  EXPECT_EQ(take_log(), (Log{"unminimize host", "show host", "focus host"}));
}

TEST_F(DesktopSetupTest, MenuIdentifiersMatchExactlyAndQuitStopsTheServiceFirst) {
  for (std::string_view id : {"Quit", "quit ", "", "title"}) on_tray_menu_event(app, id);
  EXPECT_EQ(take_log(), Log{});
  EXPECT_EQ(build_tray(config::UiLanguage::Zh), (TrayMenu{{"title", "SorvelDesk", false}, {"quit", "退出", true}}));

  base::testing::LogCapture capture;
  state.service_client = true;
  state.host_link = PipeLink{};
  state.console_identity.emplace();
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(take_log(), (Log{"stop service", "exit 0"}));
  EXPECT_FALSE(state.host_link);
  EXPECT_FALSE(state.console_identity);
  EXPECT_TRUE(capture.lines_with("can't stop").empty());

  services.stop_fails = true;
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(capture.lines_with("can't stop the Quillet service: ControlService(STOP)").size(), 1u);
  services.installed = false;  // not installed: skipped silently
  on_tray_menu_event(app, "quit");
  services.open_fails = true;
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(capture.lines_with("can't stop the Quillet service: access denied").size(), 1u);
  EXPECT_EQ(take_log(), (Log{"stop service", "exit 0", "exit 0", "exit 0"}));
}

TEST_F(DesktopSetupTest, APerUserCopyStepsAsideOnceTheAllUsersServiceIsInstalled) {
  base::testing::LogCapture capture;
  config::testing::write_file(dir.config(), "autostart = false\n");
  struct stat before {};
  ASSERT_EQ(::stat(dir.config().c_str(), &before), 0);
  const auto lock_path = dir.path() / "instance.lock";
  auto lock = platform::try_lock_file(lock_path);
  ASSERT_TRUE(lock && lock->held());
  ASSERT_TRUE(store.ensure_file());
  state.host_link = PipeLink{};
  shell.trays.emplace("quillet", TraySpec{.id = "quillet"});
  shell.labels = {"main"};
  services.installed_after = 45s;

  WatchStop never;
  std::thread watcher(watch_all_users_install, std::ref(app), std::move(*lock), std::ref(never));
  for (int check = 0; check < 3; ++check) {
    // The watcher sleeps again soon, but a loaded machine may hold its thread back.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.sleepers(), 1u);
    EXPECT_TRUE(capture.lines_with("steps aside").empty());
    clock.advance(15s);
  }
  watcher.join();

  EXPECT_EQ(capture.lines_with("Quillet got installed for all users, this copy steps aside").size(), 1u);
  EXPECT_TRUE(state.app_exiting);
  EXPECT_FALSE(state.host_link);
  EXPECT_EQ(take_log(), (Log{"destroy main", "remove tray quillet", "yield", "exit 0"}));
  auto again = platform::try_lock_file(lock_path);
  EXPECT_TRUE(again && again->held()) << "the lock's file was closed";
  ASSERT_TRUE(store.update([](toml::Document& d) { return d.set({}, "autostart", toml::Value::of_bool(true)); }));
  struct stat after {};
  ASSERT_EQ(::stat(dir.config().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(config::testing::read_file(dir.config()), "autostart = false\n");
}

TEST_F(DesktopSetupTest, AWatcherDroppedWhileItWaitsEndsWithoutAnotherLook) {
  const auto lock_path = dir.path() / "instance.lock";
  auto lock = platform::try_lock_file(lock_path);
  ASSERT_TRUE(lock && lock->held());
  services.installed_after = 15s;  // its first look would find the service
  {
    InstallWatch watch(app, std::move(*lock));
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.sleepers(), 1u);
  }  // joined here, the clock never moved
  EXPECT_EQ(take_log(), Log{});
  EXPECT_FALSE(state.app_exiting);
  auto again = platform::try_lock_file(lock_path);
  EXPECT_TRUE(again && again->held()) << "the lock's file was closed";
}

}  // namespace
}  // namespace quillet::shell
