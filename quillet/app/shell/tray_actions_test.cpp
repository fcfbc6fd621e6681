// The tray's actions as the pages' host_action reaches them, over the fake
// shell, in both modes: a copy running its own host (a recording host
// handle, pairing store and lock setter) and a client of the host service
// (the pipe's queue); and the update operations with and without a worker.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "quillet/app/shell/commands.hpp"
#include "quillet/app/shell/desktop_setup.hpp"
#include "quillet/app/shell/testing/shell_app_harness.hpp"
#include "quillet/app/shell/tray_menu.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::shell {
namespace {

using Log = std::vector<std::string>;
using testing::ShellAppHarness;

// Answers as an installed service that belongs to this program. Starting it and stopping it
// without waiting leave a line in the log; the other calls answer without a trace.
class RecordingServices final : public service::ServiceManager {
 public:
  explicit RecordingServices(Log& log) : log_(log) {}
  base::Result<std::optional<service::ServiceHandle>> open_service() override { return service::ServiceHandle{"quillet"}; }
  base::Result<std::filesystem::path> query_service_binary(const service::ServiceHandle&) override { return {}; }
  base::Result<bool> service_is_this_program() override { return true; }
  base::Result<bool> service_is_installed() override { return true; }
  base::Result<void> stop_service_and_wait(const service::ServiceHandle&) override { return {}; }
  base::Result<void> stop_service(const service::ServiceHandle&) override {
    log_.push_back("stop service");
    return {};
  }
  base::Result<void> start_installed_service() override {
    log_.push_back("start service");
    return {};
  }

 private:
  // Refers to the owner's log, which has to outlive this object.
  Log& log_;
};

// Writes down changes to the user's autostart entry: "entry true" or "entry false" for the entry
// itself, and "entry switched on" when the startup approval is deleted.
class RecordingRecords final : public service::InstallRecords {
 public:
  explicit RecordingRecords(Log& log) : log_(log) {}
  bool entry_fails = false;
  base::Result<std::optional<std::filesystem::path>> read_user_install_record() override { return std::nullopt; }
  base::Result<void> set_user_run_value(bool on) override {
    if (entry_fails) return base::fail("read-only");
    log_.push_back(fmt::format("entry {}", on));
    return {};
  }
  base::Result<void> delete_startup_approved() override {
    log_.push_back("entry switched on");
    return {};
  }
  void yield_to_all_users_install() override {}

 private:
  Log& log_;
};

// One desktop over the harness's commands; its host link is the host in
// this process or the service's pipe.
class TrayActions {
 public:
  // Builds the same desktop for both modes and varies three things: the client flag, where the
  // autostart setting is kept, and which kind of link leads to the host. The parts that would
  // touch the system are replaced with callbacks that write to the log, and jobs run at once, so
  // an action's effects are there when act() looks for them.
  explicit TrayActions(bool service) : service_(service) {
    desktop.commands = &h.app;
    desktop.parts = {
        .services = &services,
        .records = &records,
        .store = &h.store,
        .executor = h.io.get_executor(),
        .open_host_window = [this](Desktop&) { log.push_back("open host window"); },
        .spawn_job = [](std::function<void()> job) { job(); },
        .renew_pairing = [this](const std::shared_ptr<link::host::HostHandler>&,
                                bool forget) { log.push_back(fmt::format("renew forget={}", forget)); },
        .set_lock_on_end = [this](SharedStatus&, bool on) { log.push_back(fmt::format("lock on end {}", on)); },
    };
    // Replaces the harness's callback, which merely collects identifiers, so that an action runs
    // through the desktop's real menu handler.
    h.app.tray_action = [this](std::string_view id) { on_tray_menu_event(desktop, id); };
    // Sends through the state's link instead of the harness's list, so a message needs a live pipe
    // link to arrive.
    h.app.push_agent = [this](const service::ToAgent& m) { return push_to_pipe(h.state, m); };
    h.state.service_client = service;
    h.state.status.modify([&](StatusValue& v) {
      // A short code on purpose: copying it must give "000042", padded to six digits but without
      // the gap the tooltip has.
      v.host.code = 42;
      v.host.pairing = "135790";
      // The starting values decide what the toggles send: lock_on_end is false, so its action asks
      // for true, and autostart is true, so its action asks for false.
      v.host.lock_on_end = false;
      if (service) {
        // A client reads autostart from the service link, a copy with its own host from the status
        // itself.
        v.service = ServiceLink{.connected = true, .running = true, .autostart = true};
      } else {
        v.autostart = true;
      }
    });
    // The link holds the sending end and this object the receiving end, so act() can read what was
    // sent. One of the two receivers is set, according to the mode.
    if (service) {
      auto [sender, receiver] = base::unbounded_channel<service::ToAgent>(h.io.get_executor());
      agent_ = std::move(receiver);
      h.state.host_link = PipeLink{std::move(sender), {}};
    } else {
      auto [sender, receiver] = base::unbounded_channel<link::host::HostCommand>(h.io.get_executor());
      host_ = std::move(receiver);
      // The runner and the handler stay empty: the pairing callback above ignores the handler it
      // is given, and commands stop in the channel.
      h.state.host_link = InProcessLink{host::HostHandle{.runner = {}, .commands = std::move(sender), .handler = {}}};
    }
  }

  // What the action did, in one list: what reached the host, the jobs and
  // the shell.
  Log act(std::string_view id) {
    // Takes the action's identifier along the route the pages use. The sources are then read one
    // after another: log, host or pipe, shell, clipboard. Lines from one source keep their order,
    // but the order between two sources says nothing about which came first.
    on_host_action(h.app, id);
    Log out = std::exchange(log, {});
    if (host_) {
      while (auto c = host_->try_recv()) out.push_back(fmt::format("host {}", *c));
    }
    if (agent_) {
      while (auto m = agent_->try_recv()) out.push_back(service::to_agent_json(*m));
    }
    for (auto& line : std::exchange(*h.shell.log, {})) out.push_back(std::move(line));
    const auto written = h.clipboard->written();
    // written() gives the whole history, so copied_ marks how much was reported before. After
    // "copy_code" it is 1, and "copy_pairing" then reports just the entry at index 1.
    for (std::size_t i = copied_; i < written.size(); ++i) out.push_back("clipboard " + written[i]);
    copied_ = written.size();
    return out;
  }

  // The order of these members matters: the recorders hold references to the log and the desktop
  // to the harness's shell and state, so each of those is declared ahead of its user and destroyed
  // after it.
  ShellAppHarness h;
  Log log;
  RecordingServices services{log};
  RecordingRecords records{log};
  Desktop desktop{h.shell, h.state, {}};

 private:
  bool service_;
  std::size_t copied_ = 0;
  // Optional because the constructor's body fills it in, and an empty one tells act() that this
  // mode has no such channel.
  std::optional<base::Receiver<link::host::HostCommand>> host_;
  std::optional<base::Receiver<service::ToAgent>> agent_;
};

// The table gives the expected lines for a copy with its own host and for a client of the service.
// One desktop goes through the whole table per mode, so an action sees what the earlier ones
// changed. "quit" has to stay last, since it takes the host link away.
TEST(TrayActionsTest, EveryActionInBothModes) {
  const struct {
    std::string_view id;
    Log own;
    Log service;
  } cases[] = {
      {"kick_all", {"host KickAll"}, {R"({"type":"kickAll"})"}},
      {"new_code", {"host NewCode"}, {R"({"type":"newCode"})"}},
      {"new_pairing", {"renew forget=false"}, {R"({"type":"newPairingCode"})"}},
      {"forget_paired", {"renew forget=true"}, {R"({"type":"forgetPaired"})"}},
      {"lock_on_end", {"lock on end true"}, {R"({"type":"setLockOnEnd","on":true})"}},
      {"prevent_sleep", {}, {}},
      // Own: the user's entry goes (config.toml's setting first); service:
      // the host's service is asked.
      {"autostart", {"entry false"}, {R"({"type":"setAutostart","on":false})"}},
      {"start_service", {"start service"}, {"start service"}},
      {"show_host", {"open host window"}, {"open host window"}},
      {"copy_code", {"clipboard 000042"}, {"clipboard 000042"}},
      {"copy_pairing", {"clipboard 135790"}, {"clipboard 135790"}},
      {"lang_zh", {}, {R"({"type":"setLanguage","lang":"zh"})"}},
      // Without a worker the update actions only refresh.
      {"update_check", {}, {}},
      {"update_install", {}, {}},
      {"update_page", {}, {}},
      {"update_auto", {}, {}},
      {"update_stable", {}, {}},
      {"update_prerelease", {}, {}},
      // Unknown identifiers, near misses included, do nothing.
      {"Quit", {}, {}},
      {"quit ", {}, {}},
      {"", {}, {}},
      {"reboot", {}, {}},
      {"quit", {"exit 0"}, {"stop service", "exit 0"}},
  };
  for (const bool service : {false, true}) {
    TrayActions t(service);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", service ? "service" : "own host", c.id));
      EXPECT_EQ(t.act(c.id), service ? c.service : c.own);
    }
    // After "quit" the link is gone: nothing more reaches a host.
    EXPECT_FALSE(t.h.state.host_link);
    for (const auto* id : {"kick_all", "new_code", "new_pairing", "lock_on_end"}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(t.act(id), Log{});
    }
    if (!service) {
      // With its own host, the copy changes the setting itself, so the true set at the start has
      // become false both in the status and in the saved settings.
      EXPECT_EQ(t.h.state.status.borrow().autostart, false);
      EXPECT_NE(t.h.store.last_good_text().value_or("").find("autostart = false"), std::string::npos);
    }
  }
}

// A toggle sends the opposite of the current value. With the value unknown there is no opposite,
// and the action must do nothing rather than pick one.
TEST(TrayActionsTest, UnknownFlagsSendNothing) {
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service);
    TrayActions t(service);
    t.h.state.status.modify([](StatusValue& v) {
      v.host.lock_on_end.reset();
      v.autostart.reset();
      v.service.reset();
    });
    for (const auto* id : {"lock_on_end", "autostart"}) EXPECT_EQ(t.act(id), Log{}) << id;
  }
}

// Puts the status in console mode with a console window open, then expects one action to undo
// both.
TEST(TrayActionsTest, ToHostLeavesConsoleModeAndClosesTheConsole) {
  TrayActions t(false);
  t.h.state.status.modify([](StatusValue& v) { v.console_mode = true; });
  t.h.shell.labels.push_back("main");
  (void)t.act("to_host");
  EXPECT_FALSE(t.h.state.status.borrow().console_mode);
  // In the fake shell a label goes away through destroy(); a mere close() would leave the window
  // existing and fail here.
  EXPECT_FALSE(t.h.shell.exists("main"));
}

// The setting is saved before the entry is touched, so a failed save has to leave the entry, and
// the status the user sees, as they were.
TEST(TrayActionsTest, AutostartThatCantBeSavedLeavesTheEntryAndTheStatus) {
  TrayActions t(false);
  base::testing::LogCapture log;
  // config.toml can't be written: a folder in its place.
  std::filesystem::create_directories(t.h.dir.config());
  // The empty list shows that the entry wasn't touched; the status still says true and one line in
  // the log tells of the failure.
  EXPECT_EQ(t.act("autostart"), Log{});
  EXPECT_EQ(t.h.state.status.borrow().autostart, true);
  EXPECT_EQ(log.lines_with("can't change autostart: ").size(), 1u);
  // With the folder gone the path is free again and the next save can succeed.
  std::filesystem::remove(t.h.dir.config());

  // Turning it on again also switches a switched-off entry back on.
  t.h.state.status.modify([](StatusValue& v) { v.autostart = false; });
  // Turning autostart on takes two steps, the entry and then its approval. Turning it off, as in
  // the table above, logs just "entry false".
  EXPECT_EQ(t.act("autostart"), (Log{"entry true", "entry switched on"}));
  EXPECT_EQ(t.h.state.status.borrow().autostart, true);
  EXPECT_EQ(log.lines_with("autostart changed on=true").size(), 1u);
}

// The update operations with a worker attached: what it is asked, what
// is saved and which pages open.
class UpdateOperations : public ::testing::Test {
 protected:
  // Stands in for the worker by keeping the receiving end of its queue, and records addresses
  // instead of opening them. The address given to the link is the prefix a release page must start
  // with before it may be opened.
  UpdateOperations() {
    auto [sender, receiver] = base::unbounded_channel<UpdateRequest>(h.io.get_executor());
    requests = std::move(receiver);
    h.state.update_worker = UpdateWorkerLink{std::move(sender), "https://releases.example/"};
    h.app.launch_url = [this](std::string address) { opened.push_back(std::move(address)); };
    h.state.status.modify([](StatusValue& v) {
      v.update = startup_update_status(config::Settings{}, true);
      v.update.enabled = true;
    });
  }
  // Empties the queue without waiting, so each call returns the requests made since the one
  // before.
  std::vector<UpdateRequest> taken() {
    std::vector<UpdateRequest> out;
    while (auto r = requests->try_recv()) out.push_back(*r);
    return out;
  }
  // Sets the state and the install flag in one modification, so no reader meets one without the
  // other.
  void state(UpdateState s, bool can_install = true) {
    h.state.status.modify([&](StatusValue& v) {
      v.update.state = std::move(s);
      v.update.can_install = can_install;
    });
  }

  ShellAppHarness h;
  std::optional<base::Receiver<UpdateRequest>> requests;
  std::vector<std::string> opened;
};

// The default page lies under the worker's prefix, so a case that must not open one passes its
// own.
UpdateRelease release(std::string page = "https://releases.example/quillet/v9.9.9") {
  return UpdateRelease{.version = "9.9.9", .page = std::move(page)};
}

// Installing is asked of the worker when this copy can install and no earlier attempt failed for
// lack of permission. Otherwise the release's page opens, provided a release is known and its page
// starts with the whole prefix. A page cut short of the prefix is refused, and one equal to it
// passes.
TEST_F(UpdateOperations, InstallSendsOrOpensTheReleasePage) {
  const struct {
    const char* name;
    UpdateState state;
    bool can_install;
    std::vector<UpdateRequest> sent;
    std::vector<std::string> opened;
  } cases[] = {
      {"installable and idle", update_state::Idle{}, true, {UpdateRequest::Install}, {}},
      {"not installable, available", update_state::Available{release()}, false, {}, {release().page}},
      {"refused before",
       update_state::Failed{UpdateProblem{.kind = UpdateProblem::Kind::noPermission}, release()},
       true,
       {},
       {release().page}},
      {"not installable, checking", update_state::Checking{}, false, {}, {}},
      {"not installable, a failed check", update_state::Failed{UpdateProblem{}, std::nullopt}, false, {}, {}},
      {"another site's page", update_state::Available{release("https://elsewhere.example/q")}, false, {}, {}},
      {"shorter than the prefix", update_state::Available{release("https://releases.exampl")}, false, {}, {}},
      {"the prefix exactly", update_state::Available{release("https://releases.example/")}, false, {},
       {"https://releases.example/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state(c.state, c.can_install);
    // The answer is "null" whether or not anything happened, so the outcome is read from the queue
    // and the opened pages.
    EXPECT_EQ(h.call("update_install"), "null");
    EXPECT_EQ(taken(), c.sent);
    EXPECT_EQ(std::exchange(opened, {}), c.opened);
  }
  // The page of an offered release opens on request, whatever the copy.
  state(update_state::Downloading{release(), 10, 0}, true);
  // Opening the page on request ignores the install flag, which is true here, and works while the
  // release is still downloading.
  EXPECT_EQ(h.call("update_open_page"), "null");
  EXPECT_EQ(opened, std::vector<std::string>{release().page});
  // A download of unknown size is written as it is.
  EXPECT_NE(h.call("update_status").value().find(R"("received":10,"total":0)"), std::string::npos);
}

// Repeating a channel that is already set neither wakes the worker nor logs a second line, so four
// setting and check calls lead to three requests.
TEST_F(UpdateOperations, SettingsAreStoredToldAndSavedOnce) {
  base::testing::LogCapture log;
  EXPECT_EQ(h.call("update_set_channel", R"({"channel":"prerelease"})"), "null");
  EXPECT_EQ(h.call("update_set_channel", R"({"channel":"prerelease"})"), "null");
  EXPECT_EQ(h.call("update_set_auto_check", R"({"on":false})"), "null");
  h.app.tray_action = [this](std::string_view) {};
  EXPECT_EQ(h.call("update_check"), "null");
  EXPECT_EQ(taken(), (std::vector<UpdateRequest>{UpdateRequest::ChannelChanged, UpdateRequest::AutoCheckChanged,
                                                 UpdateRequest::Check}));
  EXPECT_EQ(log.lines_with("update channel changed channel=prerelease").size(), 1u);
  EXPECT_EQ(log.lines_with("automatic update check changed on=false").size(), 1u);
  const UpdateStatus s = h.state.status.borrow().update;
  EXPECT_EQ(s.channel, UpdateChannel::Prerelease);
  EXPECT_FALSE(s.auto_check);
  // Saved each time, even unchanged.
  const std::string saved = h.store.last_good_text().value_or("");
  EXPECT_NE(saved.find(R"(update_channel = "prerelease")"), std::string::npos) << saved;
  EXPECT_NE(saved.find("check_updates = false"), std::string::npos) << saved;

  // A client of the service has the service save them.
  h.state.service_client = true;
  // Lets the harness's push_agent accept messages; with it off the push would return false.
  h.pipe = true;
  EXPECT_EQ(h.call("update_set_auto_check", R"({"on":true})"), "null");
  ASSERT_EQ(h.pushed.size(), 1u);
  // The message carries both settings, not just the one that changed: the channel is the one
  // chosen earlier in this test, and the check is the new value.
  EXPECT_EQ(service::to_agent_json(h.pushed[0]), R"({"type":"setUpdate","channel":"prerelease","check":true})");
}

// A release is on offer and its page would pass the prefix check elsewhere, yet without a worker
// link nothing opens. The commands still answer "null" instead of an error.
TEST(UpdateOperationsWithoutAWorker, NothingIsSentSavedOrOpened) {
  ShellAppHarness h;
  std::vector<std::string> opened;
  h.app.launch_url = [&](std::string a) { opened.push_back(std::move(a)); };
  h.state.status.modify([](StatusValue& v) { v.update.state = update_state::Available{release()}; });
  for (const auto* name : {"update_check", "update_install", "update_open_page"}) EXPECT_EQ(h.call(name), "null");
  EXPECT_EQ(h.call("update_set_channel", R"({"channel":"prerelease"})"), "null");
  EXPECT_EQ(h.state.status.borrow().update.channel, UpdateChannel::Stable);
  EXPECT_TRUE(opened.empty());
  // The settings file was never created, which shows that the channel command stopped before
  // saving.
  EXPECT_FALSE(std::filesystem::exists(h.dir.config()));
}

}  // namespace
}  // namespace quillet::shell
