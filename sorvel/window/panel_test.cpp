/*
 * Drives the window's panel through a test fixture and checks what its controls then show. A
 * typical test opens the window, fills the shared state as start-up would, posts a message and
 * drains the loop, so the message has been handled before anything is checked. Clicks go by
 * control name, and their effects are read back from the controls, the state, the recorded tasks
 * and launcher.ini. Tasks are normally recorded and not run; the last test puts them on threads
 * against a local content server. The version and marquee helpers are called directly, without a
 * window.
 */
#include "sorvel/window/panel.hpp"

#include <gtest/gtest.h>

#include "sorvel/base/text.hpp"
#include "sorvel/engine/shell/launcher_ini.hpp"
#include "sorvel/testing/content_server.hpp"
#include "sorvel/window/window_test_fixture.hpp"

namespace sorvel::window {
namespace {

using engine::WindowMessage;
using testing::ThreadTasks;

// The news paths asked for, in order (the background videos aside).
std::vector<std::string> news_requests(sorvel::testing::ContentServer& server) {
  std::vector<std::string> paths;
  const auto requests = server.requests();
  // A request log that can't be had gives an empty list, so a test that expects paths fails in its
  // comparison.
  if (!requests) return {};
  for (const auto& r : *requests) {
    if (r.path.starts_with("/news/")) paths.push_back(r.path);
  }
  return paths;
}

// Two zones as the start-up worker leaves them: zone 0 to download, zone 1
// named, neither installed.
struct PanelTest : testing::WindowTest {
  // Only writes the state; no control changes until a message makes the window read it. Tests
  // therefore adjust single entries between this call and StartupDone().
  void Zones() {
    auto& g0 = state.games[0];
    g0.available = 1;
    g0.name = "一区";
    g0.folderName = "Sorvel";
    g0.upgradeLink = "http://127.0.0.1:9/game0/FileList.txt";
    g0.dunDownloadLink = "http://127.0.0.1:9/game0/cdn/Lineage2.exe";
    auto& v0 = state.views[0];
    v0.shown = true;
    v0.needsDownload = true;
    v0.name = u"一区";
    auto& g1 = state.games[1];
    g1.available = 1;
    g1.name = "二区";
    g1.folderName = "Sorvel_h5";
    g1.upgradeLink = "http://127.0.0.1:9/game1/FileList.txt";
    // Zone 1 leaves `shown` alone: its card depends on the zone having a name.
    state.views[1].needsDownload = true;
    state.views[1].name = u"二区";
  }
  // The flag has to be set before the loop is drained, because a kStartupDone that finds it false
  // builds no panel.
  void StartupDone() {
    state.startupReady = true;
    port.Post(WindowMessage::kStartupDone);
    loop.drain();
  }
  std::string attr(std::string_view control, std::string_view name) { return find(control)->attribute_or(name); }
  std::string launcher_ini() { return read_text(exe / "launcher.ini"); }
};

TEST(DisplayVersion, TakesWhatFollowsTheColon) {
  const struct {
    std::u16string text, shown;
  } cases[] = {{u"", u"--"}, {u"当前版本:", u"--"}, {u"当前版本:1.0.3", u"1.0.3"}, {u"当前版本:--", u"--"},
               {u"1.0.3", u"1.0.3"}, {u"a:b:c", u"b:c"}};
  for (const auto& c : cases) EXPECT_EQ(DisplayVersion(c.text), c.shown) << base::ToUtf8(c.text);
}

TEST_F(PanelTest, NothingIsBuiltBeforeStartUpIsReady) {
  Open();
  Zones();
  // Posted by hand and not through StartupDone(), so startupReady is still false and the message
  // must build nothing, although both zones are already filled in.
  port.Post(WindowMessage::kStartupDone);
  loop.drain();
  // Meanwhile the window says that it is connecting: no zone cards, no
  // "no news".
  EXPECT_FALSE(visible("gamectrl"));
  EXPECT_FALSE(visible("zone_list"));
  EXPECT_EQ(find("zone_row0")->text(), "");
  EXPECT_EQ(find("single_status")->text(), "正在连接服务器…");
  EXPECT_EQ(find("notice_line0")->text(), "正在加载新闻…");
  StartupDone();
  EXPECT_TRUE(visible("gamectrl"));
  EXPECT_TRUE(visible("zone_list"));
  EXPECT_EQ(find("zone_row0")->text(), "一区");
  EXPECT_EQ(find("single_hero")->text(), "一区");
  EXPECT_EQ(find("notice_line0")->text(), "暂无新闻");
  // The server never answered (nothing listens here): the built-in
  // Config.ini is in use, and the status line says so.
  EXPECT_EQ(find("single_status")->text(), "[就绪]  未能从服务器获取配置，已使用内置配置");
  // The status line picks the flag up when a zone is selected. Going to zone 1 and back forces
  // that, as a click on the selected zone changes nothing.
  state.settings.usingEmbeddedConfig = false;
  click("zone_row1");
  click("zone_row0");
  EXPECT_EQ(find("single_status")->text(), "[就绪]");
  EXPECT_TRUE(visible("download_box"));
  EXPECT_FALSE(visible("start_box"));
  EXPECT_EQ(find("btn_download_main")->text(), "下载游戏");
  EXPECT_TRUE(visible("btn_force_update"));
  EXPECT_EQ(find("side_version")->text(), "版本号：--");
  EXPECT_FALSE(visible("footer_text"));
  EXPECT_FALSE(visible("single_banner"));
  EXPECT_EQ(host.title, "Sorvel");
}

TEST_F(PanelTest, TheZoneCardsShowTheSelectedZone) {
  Open();
  Zones();
  StartupDone();
  const struct {
    int selected;
    std::string card, bkcolor, normal, hot;
    bool mark;
  } cases[] = {
      {0, "0", "cta_yellow", "cta_brown", "cta_brown", true},
      {0, "1", "zone_card_off", "textdefaultcolor", "cta_yellow", false},
      {1, "0", "zone_card_off", "textdefaultcolor", "cta_yellow", false},
      {1, "1", "cta_yellow", "cta_brown", "cta_brown", true},
  };
  for (const auto& c : cases) {
    // The rows are ordered by selection, so one click serves all four: zone 0 is selected at the
    // start, the third row switches to zone 1 and the fourth finds it selected.
    if (state.selectedZone != c.selected) click("zone_row" + std::to_string(c.selected));
    const std::string wrap = "zone_wrap" + c.card, row = "zone_row" + c.card, mark = "zone_mark" + c.card;
    SCOPED_TRACE(std::to_string(c.selected) + " " + c.card);
    EXPECT_EQ(attr(wrap, "bkcolor"), c.bkcolor);
    EXPECT_EQ(attr(wrap, "bordersize"), "0");
    EXPECT_TRUE(visible(wrap));
    EXPECT_EQ(attr(row, "text"), c.card == "0" ? "一区" : "二区");
    EXPECT_EQ(attr(row, "align"), "center");
    EXPECT_EQ(attr(row, "textpadding"), "18,0,0,0");
    EXPECT_EQ(attr(row, "normaltextcolor"), c.normal);
    EXPECT_EQ(attr(row, "hottextcolor"), c.hot);
    EXPECT_EQ(attr(row, "pushedtextcolor"), c.normal);
    EXPECT_EQ(visible(mark), c.mark);
    // Both marks carry the corner image; visibility alone tells the selected card from the other.
    EXPECT_EQ(attr(mark, "bkimage"), "file='zone_corner.png' dest='0,0,22,22'");
    EXPECT_FALSE(visible("zone_dot" + c.card));
  }
  // The click that changed the zone also stored it, for the next start to read.
  EXPECT_EQ(engine::SelectedZoneFromText(launcher_ini()), 1);
}

TEST_F(PanelTest, AnUnnamedSecondZoneHasNoCard) {
  Open();
  Zones();
  // The name is held by the game entry and by its view, so both are cleared.
  state.games[1].name.clear();
  state.views[1].name.clear();
  state.views[0].name.clear();  // zone 0 keeps its card, with the default title above
  StartupDone();
  EXPECT_TRUE(visible("zone_wrap0"));
  EXPECT_FALSE(visible("zone_wrap1"));
  EXPECT_EQ(find("single_hero")->text(), "Sorvel");
}

TEST_F(PanelTest, ZoneClicksThatChangeNothing) {
  Open();
  Zones();
  StartupDone();
  // The generation rises by one with a zone change that takes hold. An unchanged number shows that
  // neither click below got as far as asking for news.
  const int generation = state.newsGeneration.load();
  click("zone_row0");  // already selected
  // While a task runs, the other zone's card does nothing either.
  state.busy = 1;
  click("zone_row1");
  EXPECT_EQ(state.selectedZone, 0);
  EXPECT_EQ(state.newsGeneration.load(), generation);
  EXPECT_TRUE(recording.started.empty());
  // The choice is written when the zone changes, so after two clicks without effect there is no
  // file yet.
  EXPECT_FALSE(std::filesystem::exists(exe / "launcher.ini"));
  auto* video = dynamic_cast<VideoBg*>(find("single_bg"));
  ASSERT_NE(video, nullptr);
  // The background follows the selection: bg.wmv belongs to zone 0, bg.mp4 to zone 1.
  EXPECT_EQ(video->cache_path(), exe.folder() + "soft/bg.wmv");

  state.busy = 0;
  state.views[1].needsUpdate = true;
  click("zone_row1");
  EXPECT_EQ(state.selectedZone, 1);
  EXPECT_EQ(find("single_hero")->text(), "二区");
  EXPECT_TRUE(find("single_status")->text().starts_with("[需要更新]"));  // then the built-in Config.ini note
  EXPECT_EQ(state.currentGame, 1);
  EXPECT_EQ(state.newsGeneration.load(), generation + 1);
  EXPECT_EQ(recording.started, std::vector<Task>{Task::kFetchNews});
  EXPECT_EQ(video->cache_path(), exe.folder() + "soft/bg.mp4");
  video->Stop();
}

TEST_F(PanelTest, AComingSoonZoneOffersNothing) {
  Open();
  Zones();
  state.games[1].available = 2;
  state.views[1].comingSoon = true;
  // Installed as well, to show that comingSoon wins: the start box appears, but with the
  // coming-soon text and without a version.
  state.views[1].installed = true;
  StartupDone();
  click("zone_row1");
  EXPECT_TRUE(visible("start_box"));
  EXPECT_EQ(find("btn_start")->text(), "敬请期待");
  EXPECT_FALSE(visible("download_box"));
  EXPECT_FALSE(visible("btn_force_update"));
  EXPECT_FALSE(visible("side_version"));
  // Built with that zone selected, and through the language texts too.
  state.startupReady = true;
  port.Post(WindowMessage::kStartupDone);
  loop.drain();
  EXPECT_EQ(find("btn_start")->text(), "敬请期待");
  EXPECT_FALSE(visible("download_box"));
  EXPECT_FALSE(visible("btn_force_update"));
  dynamic_cast<VideoBg*>(find("single_bg"))->Stop();
}

TEST_F(PanelTest, AFinishedDownloadShowsTheStartButtonAndTheVersions) {
  Open();
  Zones();
  state.views[0].remoteVersion = u"1.0.3";
  // needsDownload, set by Zones(), leaves the status at ready; needsUpdate is what changes its
  // text.
  state.views[0].needsUpdate = true;
  StartupDone();
  EXPECT_TRUE(find("single_status")->text().starts_with("[需要更新]"));  // then the built-in Config.ini note
  click("btn_download_main");
  // The click itself sets busy. The download is recorded and not run, so the lines below play its
  // result: a version file, busy cleared and the closing message.
  ASSERT_EQ(state.busy.load(), 1);
  EXPECT_FALSE(visible("btn_force_update"));  // not over the bar while the task runs
  // The folder is the entry's folderName under the game root. Handling the message reads the
  // version from here without its newline and turns the zone from needing a download to installed.
  exe.write("Game/Sorvel/version.txt", "1.0.3\n");
  state.busy = 0;  // as the task leaves it
  // The argument is the index of the game whose task ended; the sixth box's test posts 5.
  port.Post(WindowMessage::kGameTaskDone, 0);
  loop.drain();
  EXPECT_TRUE(visible("start_box"));
  EXPECT_EQ(find("btn_start")->text(), "启动");
  EXPECT_FALSE(visible("download_box"));
  EXPECT_FALSE(visible("progress_box"));
  EXPECT_TRUE(visible("btn_force_update"));
  EXPECT_TRUE(state.views[0].installed);
  EXPECT_FALSE(state.views[0].needsDownload);
  EXPECT_EQ(find("info_local")->text(), "[本地版本]: 1.0.3");
  EXPECT_EQ(find("info_latest")->text(), "[最新版本]: 1.0.3");
  EXPECT_EQ(find("side_version")->text(), "版本号：1.0.3");
  EXPECT_TRUE(visible("panel_notice"));
}

// A download that unpacked a current game ends without clearing busy: the
// window clears it and offers the manual update again.
TEST_F(PanelTest, ADownloadThatEndsBusyOffersTheManualUpdateAgain) {
  Open();
  Zones();
  StartupDone();
  click("btn_download_main");
  ASSERT_EQ(state.busy.load(), 1);
  exe.write("Game/Sorvel/version.txt", "1.0.3\n");
  port.Post(WindowMessage::kGameTaskDone, 0);
  loop.drain();
  EXPECT_EQ(state.busy.load(), 0);
  EXPECT_TRUE(visible("start_box"));
  EXPECT_TRUE(visible("btn_force_update"));
  EXPECT_TRUE(visible("side_version"));
}

TEST_F(PanelTest, TheSixthBoxNeverShowsStartOrDownload) {
  // A layout whose sixth box has the controls of a game box.
  source.edit_layout = [](std::string xml) {
    const std::string placeholder = R"(<Box name="game6_box" float="true" pos="0,0,1,1" visible="false"/>)";
    const auto at = xml.find(placeholder);
    if (at != std::string::npos) {
      xml.replace(at, placeholder.size(),
                  R"(<Box name="game6_box" float="true" pos="0,0,100,60"><Label name="gamename"/><HBox name="ctrlbox">)"
                  R"(<Box name="start_box"><Button name="btn_start"/></Box><Box name="download_box"/>)"
                  R"(<Box name="progress_box"/></HBox></Box>)");
    }
    return xml;
  };
  Open();
  Zones();
  auto& v5 = state.views[5];
  // Installed and needing a download at once, so both the start box and the download box would
  // have a reason to show.
  v5.shown = true;
  v5.installed = true;
  v5.needsDownload = true;
  v5.name = u"六";
  state.games[5].available = 1;
  skin::Control* box = window->GameBox(5);
  ASSERT_NE(box, nullptr);
  // Other game boxes have controls of the same names, so the search is tied to index 5.
  const auto in_box = [&](std::string_view name) { return skin::ControlTree::IsVisible(window->FindGameControl(5, name)); };
  StartupDone();
  EXPECT_TRUE(skin::ControlTree::IsVisible(box));
  EXPECT_EQ(skin::ControlTree::FindIn(box, "gamename")->text(), "六");
  EXPECT_FALSE(in_box("start_box"));
  EXPECT_FALSE(in_box("download_box"));
  // The second pass takes the other way to the boxes, the end of a game task, now with a game
  // folder on disk.
  exe.write("Game/six/.keep", "");
  state.games[5].folderName = "six";
  port.Post(WindowMessage::kGameTaskDone, 5);
  loop.drain();
  EXPECT_FALSE(in_box("start_box"));
  EXPECT_FALSE(in_box("download_box"));
}

TEST_F(PanelTest, AStoredSecondZoneIsTheFirstNewsAndVideo) {
  auto server = sorvel::testing::ContentServer::start().value();
  server->write("/news/notice/h5/news.json", R"({"news":[{"title":"zone one","date":"2024-3-5"}]})");
  state.endpoints.contentBase = server->base();
  // Written before Open(), which reads the stored zone: the video path below is already zone 1's,
  // with no start-up message posted.
  exe.write("launcher.ini", "[Launcher]\r\nSelectedZone=1\r\n");
  Open();
  auto* video = dynamic_cast<VideoBg*>(find("single_bg"));
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->cache_path(), exe.folder() + "soft/bg.mp4");
  const auto news = std::ranges::find(recording.bodies, Task::kFetchNews, &decltype(recording.bodies)::value_type::first);
  ASSERT_NE(news, recording.bodies.end());
  // Runs the recorded fetch on this thread; draining the loop then lets the window show its
  // result.
  news->second(std::stop_token());
  loop.drain();
  // The date 2024-3-5 loses its year and gets a two-digit day, while the month stays unpadded.
  EXPECT_EQ(find("notice_line0")->text(), "3-05  zone one");
  // Zone 1's items without a link open its notice page.
  EXPECT_EQ(attr("notice_line0", "cursor"), "hand");
  click("notice_line0");
  EXPECT_EQ(opened, std::vector<std::string>{server->base() + "/news/notice/h5/"});
  // A single request, for zone 1: zone 0's news wasn't fetched first and then replaced.
  EXPECT_EQ(news_requests(*server), std::vector<std::string>{"/news/notice/h5/news.json"});
}

TEST_F(PanelTest, TheNewsLines) {
  Open();
  EXPECT_EQ(find("notice_line0")->text(), "正在加载新闻…");  // the panel isn't built yet
  std::vector<engine::NewsItem> items;
  // Seven items for four lines, dated 3-01 to 3-07. Item 1 has no date and shows its bare title;
  // item 2 has no link, so its line is disabled. The date's last digit is '1' + i, which holds for
  // up to nine items.
  for (int i = 0; i < 7; ++i) {
    items.push_back({.date = i == 1 ? u"" : u"3-0" + std::u16string(1, static_cast<char16_t>(u'1' + i)),
                     .title = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + i)),
                     .link = i == 2 ? "" : "http://news.test/" + std::to_string(i)});
  }
  state.SetNews(items);
  // startupReady is still false: news that has arrived doesn't wait for the panel.
  port.Post(WindowMessage::kNewsReady);
  loop.drain();
  const struct {
    std::string text, cursor;
    bool enabled;
  } lines[] = {{"3-01  t0", "hand", true}, {"t1", "hand", true}, {"3-03  t2", "arrow", false}, {"3-04  t3", "hand", true}};
  for (std::size_t k = 0; k < 4; ++k) {
    const std::string name = "notice_line" + std::to_string(k);
    EXPECT_EQ(find(name)->text(), lines[k].text) << k;
    EXPECT_EQ(attr(name, "cursor"), lines[k].cursor) << k;
    EXPECT_EQ(find(name)->enabled(), lines[k].enabled) << k;
  }
  click("notice_line3");
  // A line without a link opens nothing, so item 3's link stays the only one.
  click("notice_line2");
  EXPECT_EQ(opened, std::vector<std::string>{"http://news.test/3"});

  // A shorter list has to wipe the lines it doesn't reach, or t1 to t3 would stay on show.
  state.SetNews({items[0]});
  port.Post(WindowMessage::kNewsReady);
  loop.drain();
  EXPECT_EQ(find("notice_line0")->text(), "3-01  t0");
  for (const char* empty : {"notice_line1", "notice_line2", "notice_line3"}) {
    EXPECT_EQ(find(empty)->text(), "") << empty;
    EXPECT_FALSE(find(empty)->enabled()) << empty;
  }
  state.SetNews({});
  // An empty list means "no news" only once start-up is ready; until then the line says that news
  // is loading.
  state.startupReady = true;
  port.Post(WindowMessage::kNewsReady);
  loop.drain();
  EXPECT_EQ(find("notice_line0")->text(), "暂无新闻");
  EXPECT_FALSE(find("notice_line0")->enabled());
  EXPECT_FALSE(visible("news_marquee_box"));
}

// A zone whose section was refused for an unsafe path shows under its name
// as unavailable, with nothing to start, download or update.
TEST_F(PanelTest, ARefusedZoneShowsAsUnavailable) {
  Open();
  Zones();
  // Without the built-in note the status text can be compared whole.
  state.settings.usingEmbeddedConfig = false;
  // Zone 1 keeps its name, and with it a card that can be clicked, but has no flag that offers an
  // action.
  state.games[1].available = 0;
  state.views[1].needsDownload = false;
  state.views[1].refused = true;
  StartupDone();
  EXPECT_TRUE(visible("zone_wrap1"));
  EXPECT_EQ(find("zone_row1")->text(), "二区");
  click("zone_row1");
  EXPECT_EQ(find("single_hero")->text(), "二区");
  EXPECT_EQ(find("single_status")->text(), "[不可用]");
  for (const char* hidden : {"start_box", "download_box", "btn_force_update", "side_version"}) {
    EXPECT_FALSE(visible(hidden)) << hidden;
  }
  // Selecting the zone recorded a news fetch, which has to go before the check that the hidden
  // start button starts nothing.
  recording.started.clear();
  click("btn_start");
  EXPECT_TRUE(recording.started.empty());
  EXPECT_EQ(state.busy.load(), 0);
  click("zone_row0");
  EXPECT_EQ(find("single_status")->text(), "[就绪]");
  EXPECT_TRUE(visible("download_box"));
}

TEST(Marquee, TheItemAtAPosition) {
  const std::vector<engine::NewsItem> items = {{.link = "a", .marqueeStart = 0, .marqueeEnd = 100},
                                               {.link = "b", .marqueeStart = 200, .marqueeEnd = 300},
                                               {.link = "c", .marqueeStart = 400, .marqueeEnd = 420}};
  // The centres are 50, 250 and 410. 150 is 100 from both a and b, so the first wins; 151 is 101
  // from a and 99 from b. 330 is 80 from both b and c and gives b; 361 is 49 from c.
  const struct {
    int x;
    std::string link;
  } cases[] = {{-5, "a"}, {50, "a"}, {250, "b"}, {150, "a"}, {151, "b"}, {330, "b"}, {361, "c"}, {1000, "c"}};
  for (const auto& c : cases) EXPECT_EQ(CurrentMarqueeItem(items, c.x), c.link) << c.x;
  EXPECT_EQ(CurrentMarqueeItem({}, 10), "");
  EXPECT_EQ(CurrentMarqueeItem({{.link = "z"}, {.link = "y"}}, 7), "z");  // the window's items: all 0, 0
}

// Two quick zone changes, the first answer held back by the server: only the
// second zone's news shows; a failed fetch keeps it.
TEST_F(PanelTest, OnlyTheLatestZonesNewsShows) {
  auto server = sorvel::testing::ContentServer::start().value();
  server->write("/news/api/launcher/news", R"({"news":[{"title":"zone zero","url":"http://z/0"}]})");
  server->write("/news/notice/h5/news.json", R"({"news":[{"title":"zone one"}]})");
  // Holds back one answer for zone 1, long enough for the click back to zone 0 to overtake it.
  ASSERT_TRUE(server->set_rule("/news/notice/h5/news.json", {{"delay", 1.0}, {"times", 1}}).has_value());
  state.endpoints.contentBase = server->base();
  // Threads in place of the recording, so answers can arrive in another order than their requests.
  ThreadTasks tasks;
  Open(&tasks);
  Zones();
  StartupDone();
  // The count runs over the whole test, so each call passes the total so far: 2, then 4 after two
  // clicks, then 5. A wait that runs out fails the assertion, which leaves only the lambda, not
  // the test.
  const auto settle = [&](int flows) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (tasks.ended.load() < flows && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(tasks.ended.load(), flows);
    loop.drain();
  };
  settle(2);  // the start-up and the first zone's news
  EXPECT_EQ(find("notice_line0")->text(), "zone zero");
  // Emptied so that the text checked after the clicks can't be left over from the first fetch.
  state.SetNews({});
  click("zone_row1");
  click("zone_row0");
  settle(4);
  EXPECT_EQ(find("notice_line0")->text(), "zone zero");
  EXPECT_EQ(state.News().size(), 1u);
  auto asked = news_requests(*server);  // in the order answered
  // The order depends on timing, so the paths are sorted. Zone 0 was asked twice, at start-up and
  // on the click back, and zone 1 once.
  std::ranges::sort(asked);
  EXPECT_EQ(asked, (std::vector<std::string>{"/news/api/launcher/news", "/news/api/launcher/news",
                                             "/news/notice/h5/news.json"}));

  ASSERT_TRUE(server->set_rule("/news/notice/h5/news.json", {{"status", 500}}).has_value());
  click("zone_row1");
  settle(5);
  EXPECT_EQ(find("notice_line0")->text(), "zone zero");
  dynamic_cast<VideoBg*>(find("single_bg"))->Stop();
}

}  // namespace
}  // namespace sorvel::window
