// The tray's presentation of the status (tooltip texts, the picture and its
// dimming) and the status task's passes: what reaches the tray and which
// events each change sends.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "quillet/app/shell/status_task.hpp"
#include "quillet/app/shell/testing/fake_shell.hpp"
#include "quillet/app/shell/tray_menu.hpp"
#include "quillet/app/shell/tray_presentation.hpp"

namespace quillet::shell {
namespace {

using config::UiLanguage;
using link::host::HostStatus;
using Kind = link::host::ServerState::Kind;
using Log = std::vector<std::string>;

// The controllers are default-constructed entries: the tooltip cases depend on how many there are,
// not on what they hold.
HostStatus host_with(Kind kind, std::optional<std::uint32_t> code = std::nullopt, std::size_t controllers = 0) {
  HostStatus h;
  h.server.kind = kind;
  h.code = code;
  h.controllers.resize(controllers);
  return h;
}

// Availability and the enabled flag are set apart, so a case can hold a found release while
// updates are switched off; the tooltip then leaves the release out.
UpdateStatus update_with(bool available, bool enabled) {
  UpdateStatus u;
  u.enabled = enabled;
  if (available) u.state = update_state::Available{.release = {.version = "1.4.0"}};
  return u;
}

// The first line comes from the server's state when there is no service link. With a link that is
// down, the service's running flag decides instead: running gives "Host", stopped gives "Host
// service not running", even for a host that has a code and a controller. The code is padded to
// six digits and split in threes, so 7 reads "000 007" and 12345 reads "012 345". The update line
// comes last.
TEST(TrayTooltip, ComposesTitleStatusCodeAndUpdateInBothLanguages) {
  const ServiceLink down_running{.connected = false, .running = true};
  const ServiceLink down_stopped{.connected = false, .running = false};
  const ServiceLink up{.connected = true, .running = true};
  struct Case {
    HostStatus host;
    std::optional<ServiceLink> service;
    UpdateStatus update;
    UiLanguage language;
    std::string text;
  };
  const Case cases[] = {
      {host_with(Kind::connecting), {}, {}, UiLanguage::En, "SorvelDesk · Connecting to server…"},
      {host_with(Kind::connecting), {}, {}, UiLanguage::Zh, "SorvelDesk · 正在连接服务器…"},
      {host_with(Kind::disconnected), {}, {}, UiLanguage::En, "SorvelDesk · Not connected to server"},
      {host_with(Kind::disconnected), {}, {}, UiLanguage::Zh, "SorvelDesk · 未连接服务器"},
      {host_with(Kind::connected, 7), {}, {}, UiLanguage::En, "SorvelDesk · Host\nControl code 000 007"},
      {host_with(Kind::connected, 7), {}, {}, UiLanguage::Zh, "SorvelDesk · 被控端\n控制码 000 007"},
      {host_with(Kind::connected, 123456, 1), {}, {}, UiLanguage::En,
       "SorvelDesk · Being controlled by 1 controller\nControl code 123 456"},
      {host_with(Kind::connected, 123456, 1), {}, {}, UiLanguage::Zh,
       "SorvelDesk · 正在被 1 个控制端控制\n控制码 123 456"},
      {host_with(Kind::connected, 12345, 2), {}, {}, UiLanguage::En,
       "SorvelDesk · Being controlled by 2 controllers\nControl code 012 345"},
      {host_with(Kind::connected, 12345, 2), {}, {}, UiLanguage::Zh,
       "SorvelDesk · 正在被 2 个控制端控制\n控制码 012 345"},
      // Controllers without a code don't count: the host isn't registered.
      {host_with(Kind::connected, std::nullopt, 2), {}, {}, UiLanguage::En, "SorvelDesk · Host"},
      {host_with(Kind::connected, std::nullopt), {}, {}, UiLanguage::Zh, "SorvelDesk · 被控端"},
      {host_with(Kind::connecting), down_running, {}, UiLanguage::En, "SorvelDesk · Host"},
      {host_with(Kind::connecting), down_running, {}, UiLanguage::Zh, "SorvelDesk · 被控端"},
      {host_with(Kind::disconnected), down_stopped, {}, UiLanguage::En, "SorvelDesk · Host service not running"},
      {host_with(Kind::disconnected), down_stopped, {}, UiLanguage::Zh, "SorvelDesk · 被控端服务未运行"},
      {host_with(Kind::connected, 42, 2), up, {}, UiLanguage::En,
       "SorvelDesk · Being controlled by 2 controllers\nControl code 000 042"},
      {host_with(Kind::disconnected), {}, update_with(true, true), UiLanguage::En,
       "SorvelDesk · Not connected to server\nUpdate available: v1.4.0"},
      {host_with(Kind::disconnected), {}, update_with(true, true), UiLanguage::Zh,
       "SorvelDesk · 未连接服务器\n有新版本 v1.4.0"},
      {host_with(Kind::disconnected), {}, update_with(true, false), UiLanguage::En,
       "SorvelDesk · Not connected to server"},
      {host_with(Kind::connected, 5, 1), down_stopped, update_with(true, true), UiLanguage::En,
       "SorvelDesk · Host service not running\nControl code 000 005\nUpdate available: v1.4.0"},
      {host_with(Kind::connected, 5), {}, update_with(false, true), UiLanguage::Zh, "SorvelDesk · 被控端\n控制码 000 005"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_tooltip_text(c.host, c.update, c.service, c.language), c.text);
  }
}

// The picture is normal when the server is connected and the service link is either absent or
// connected. One of the two failing is enough to dim it.
TEST(TrayPicture, IsNormalOnlyWhileReachableAndDimsInIntegers) {
  EXPECT_FALSE(tray_icon_dimmed(host_with(Kind::connected), std::nullopt));
  EXPECT_FALSE(tray_icon_dimmed(host_with(Kind::connected), ServiceLink{.connected = true}));
  EXPECT_TRUE(tray_icon_dimmed(host_with(Kind::connected), ServiceLink{.connected = false, .running = true}));
  EXPECT_TRUE(tray_icon_dimmed(host_with(Kind::connecting), std::nullopt));
  EXPECT_TRUE(tray_icon_dimmed(host_with(Kind::disconnected), ServiceLink{.connected = true}));

  using Px = std::array<std::uint8_t, 4>;
  // The three colours end up as one grey: 255 * 3 / 4 = 191, plus 40 gives 231. Alpha is 255 * 85
  // / 100 = 216, rounded down.
  EXPECT_EQ(dim_pixel({255, 255, 255, 255}), (Px{231, 231, 231, 216}));
  // The 40 is added even to a fully transparent pixel, but its alpha stays 0, so nothing shows.
  EXPECT_EQ(dim_pixel({0, 0, 0, 0}), (Px{40, 40, 40, 0}));
  // 148 / 100 = 1, then 3 / 4 = 0: a single 3 * 148 / 400 would give 41;
  // and 99 * 85 / 100 = 84 where 99 / 100 * 85 gives 0.
  EXPECT_EQ(dim_pixel({1, 2, 0, 99}), (Px{40, 40, 40, 84}));

  const TrayImage& normal = tray_icon_image();
  ASSERT_EQ(normal.width, 64);
  ASSERT_EQ(normal.height, 64);
  ASSERT_EQ(normal.rgba.size(), 64u * 64 * 4);
  const TrayImage& dimmed = dim_icon();
  ASSERT_EQ(dimmed.rgba.size(), normal.rgba.size());
  bool opaque = false;
  // Steps pixel by pixel, four bytes at a time, and checks the whole dimmed picture against
  // dim_pixel. The ASSERT stops at the first difference instead of reporting up to 4096 of them.
  for (std::size_t i = 0; i < normal.rgba.size(); i += 4) {
    const Px p = dim_pixel({normal.rgba[i], normal.rgba[i + 1], normal.rgba[i + 2], normal.rgba[i + 3]});
    ASSERT_TRUE(std::equal(p.begin(), p.end(), dimmed.rgba.begin() + static_cast<std::ptrdiff_t>(i)));
    opaque = opaque || normal.rgba[i + 3] == 255;
  }
  // Without an opaque pixel the comparison above could pass on a blank picture.
  EXPECT_TRUE(opaque) << "the mark has opaque pixels";
  EXPECT_EQ(&tray_icon_image(), &normal) << "decoded once";
}

// Drives the task by hand on one thread: a test changes the status or the language, calls settle()
// and reads what the fake shell logged.
class StatusTaskTest : public ::testing::Test {
 protected:
  // The task skips the tray's step when no tray has its id, so one must be there before the first
  // pass.
  StatusTaskTest() {
    shell.trays.emplace("quillet", TraySpec{.id = "quillet"});
  }
  // The task reads the language through the callback in each round, so assigning the field is
  // enough to change it, but nothing is sent until a status change wakes the task.
  void start() {
    task = base::spawn(io.get_executor(), status_task(shell, status->subscribe(io.get_executor()),
                                                      [this] { return language; }));
    settle();
  }
  void settle() {
    // An io_context that ran out of work stays stopped, and poll() would return at once without
    // this restart. poll() runs what is ready and doesn't wait for timers.
    io.restart();
    io.poll();
  }
  // Empties the log as it reads it, so the next expectation sees just the lines that came after.
  Log take_log() { return std::exchange(*shell.log, {}); }

  // Declared first and so destroyed last, after the task and the status that use its executor.
  boost::asio::io_context io;
  testing::FakeShell shell;
  // Optional so that a test can destroy it, which is how the status closes for the task.
  std::optional<SharedStatus> status = SharedStatus::create();
  UiLanguage language = UiLanguage::En;
  base::TaskHandle task;
};

TEST_F(StatusTaskTest, FirstPassSendsAllThreeThenOnlyWhatChanged) {
  start();
  EXPECT_EQ(take_log(), (Log{"tray menu quillet", "tray icon quillet", "tray tooltip quillet", "emit host host-status",
                             "emit main lang-changed", "emit main update-changed"}));
  // The reference stays valid across passes, because a map's entries don't move and the passes
  // change this one in place.
  const TraySpec& tray = shell.trays.at("quillet");
  // A fresh status is still connecting, hence this text and the dimmed picture.
  EXPECT_EQ(tray.tooltip, "SorvelDesk · Connecting to server…");
  EXPECT_EQ(tray.icon, dim_icon());
  EXPECT_EQ(tray.menu, build_tray(UiLanguage::En));

  // The host part differs but language and update don't, so neither of their events may follow.
  status->host_part().modify([](HostStatus& h) {
    h.server.kind = Kind::connected;
    h.code = 123456;
  });
  settle();
  EXPECT_EQ(take_log(), (Log{"tray menu quillet", "tray icon quillet", "tray tooltip quillet", "emit host host-status"}));
  EXPECT_EQ(tray.tooltip, "SorvelDesk · Host\nControl code 123 456");
  EXPECT_EQ(tray.icon, tray_icon_image());

  // A forced refresh changes nothing but still rebuilds the menu.
  shell.trays.at("quillet").menu.clear();
  // An empty modification still counts as a change and wakes the task. The menu was cleared just
  // before, so finding it filled again proves it was rebuilt.
  status->modify([](StatusValue&) {});
  settle();
  EXPECT_EQ(take_log(), (Log{"tray menu quillet", "tray icon quillet", "tray tooltip quillet", "emit host host-status"}));
  EXPECT_EQ(tray.menu, build_tray(UiLanguage::En));

  status->modify([](StatusValue& v) { v.update.enabled = true; });
  settle();
  // The update event is the last step of a pass, so it ends the log.
  EXPECT_EQ(take_log().back(), "emit main update-changed");
}

TEST_F(StatusTaskTest, ALanguageChangeRetitlesAnOpenConsoleWindowBeforeTellingIt) {
  start();
  take_log();
  language = UiLanguage::Zh;
  status->modify([](StatusValue&) {});
  settle();
  // No "title main" line: there is no console window yet, so the title is skipped while the event
  // is sent all the same.
  EXPECT_EQ(take_log(), (Log{"tray menu quillet", "tray icon quillet", "tray tooltip quillet", "emit host host-status",
                             "emit main lang-changed"}));
  EXPECT_EQ(shell.trays.at("quillet").menu, build_tray(UiLanguage::Zh));

  // The label makes exists("main") true, which is what the title step asks for.
  shell.labels = {"main"};
  shell.trays.clear();  // without a tray only the tray's step is skipped
  language = UiLanguage::En;
  status->modify([](StatusValue&) {});
  settle();
  EXPECT_EQ(take_log(), (Log{"emit host host-status", "title main", "emit main lang-changed"}));
}

TEST_F(StatusTaskTest, EndsWhenTheStatusCloses) {
  start();
  EXPECT_FALSE(task.finished());
  // Destroying the status makes the waiting changed() return an error, and settle() gives the task
  // its turn to return.
  status.reset();
  settle();
  EXPECT_TRUE(task.finished());
}

}  // namespace
}  // namespace quillet::shell
