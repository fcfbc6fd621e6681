/*
 * Runs DownloadToolkit against a local HTTP server and real files in a temporary folder, with the
 * pop-up, the message box, the process start and the waits replaced by recorders. The pop-up, box
 * and start recorders append to one list, `popup.events`, so a single comparison checks both what
 * happened and in which order. FakePopup also samples the percent on a thread of its own between
 * Show and Close.
 */
#include "sorvel/engine/toolkit/toolkit_download.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "sorvel/engine/http/http_test_support.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;

// Records what the pop-up was asked and samples its percent while shown.
class FakePopup final : public ToolProgressPopup {
 public:
  // Keeps the state in `shown` as well, so that a test can still look at it after DownloadToolkit
  // has let go of its own reference.
  void Show(std::shared_ptr<ToolProgressState> state) override {
    events.push_back("show");
    shown = state;
    sampling = true;
    sampler = std::thread([this, state] {
      while (sampling) {
        percents.push_back(state->percent.load());
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  // Joins the sampler before returning, so the tests can read `percents` without a lock
  // afterwards. The event carries the status text at closing time, which tells how far the
  // download had got.
  void Close(const std::shared_ptr<ToolProgressState>& state) override {
    EXPECT_EQ(state, shown);
    sampling = false;
    if (sampler.joinable()) sampler.join();
    events.push_back("close " + shown->Texts().second);
  }
  // Destroying a joinable std::thread ends the process, so the sampler is joined here too if Close
  // was never called.
  ~FakePopup() override {
    sampling = false;
    if (sampler.joinable()) sampler.join();
  }
  std::vector<std::string> events;
  std::shared_ptr<ToolProgressState> shown;
  std::atomic<bool> sampling{false};
  std::thread sampler;
  std::vector<int> percents;  // written by the sampler only while it runs
};

class ToolkitTest : public ::testing::Test, public http_test::Support {
 protected:
  std::string soft = dir_.folder() + "soft/";
  FakePopup popup;
  std::vector<std::string> events;  // boxes and starts, with the pop-up's in order
  std::vector<std::chrono::milliseconds> waits;

  ToolkitDeps Deps(std::string url) {
    return {.softFolder = soft,
            .caption = "Sorvel",
            .url = std::move(url),
            .popup = &popup,
            .box = [this](const base::MessageBoxSpec& b) {
              EXPECT_EQ(b.caption, "Sorvel");
              popup.events.push_back("box " + b.text);
            },
            .spawn = [this](const std::vector<std::string>& argv, const std::string& folder) {
              EXPECT_EQ(folder, soft);
              // Cuts off the temporary folder, which leaves the bare file name to compare. Nothing
              // is really started.
              popup.events.push_back("start " + argv.at(0).substr(soft.size()));
              return true;
            },
            .sleep = [this](std::chrono::milliseconds d) {
              // Records the wait that was asked for but sleeps 5 ms at most, so the 600 ms pause
              // costs the test almost nothing.
              waits.push_back(d);
              std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(5)));
            },
            .log = &log()};
  }
  std::size_t Requests() { return server_->requests().value().size(); }
};

TEST_F(ToolkitTest, AnInstalledToolkitStartsAtOnceAndTheOlderNameIsMovedFirst) {
  dir_.write("soft/vazaVOzozer.exe", "tool");
  DownloadToolkit(Deps(server_->url("/tools/vazaVOzozer.exe")), {});
  // No "show" in the list: an installed toolkit starts without the pop-up.
  EXPECT_EQ(popup.events, std::vector<std::string>{"start vazaVOzozer.exe"});

  std::filesystem::remove(soft + "vazaVOzozer.exe");
  dir_.write("soft/Lineage2Toolkit.exe", "old tool");
  popup.events.clear();
  DownloadToolkit(Deps(server_->url("/tools/vazaVOzozer.exe")), {});
  // The start already uses the new name, because the rename comes before the spawn.
  EXPECT_EQ(popup.events, std::vector<std::string>{"start vazaVOzozer.exe"});
  EXPECT_EQ(http_test::ReadFile(soft + "vazaVOzozer.exe"), "old tool");
  EXPECT_FALSE(std::filesystem::exists(soft + "Lineage2Toolkit.exe"));
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(ToolkitTest, WithoutALinkThePopUpClosesBeforeTheBox) {
  DownloadToolkit(Deps(""), {});
  // The closing status is still the first one, as the empty link is noticed before the download
  // text is set.
  EXPECT_EQ(popup.events, (std::vector<std::string>{
                              "show", "close 正在获取下载地址...",
                              "box 配置中没有工具下载地址！\n\n请在 Config.ini 的 [Launcher] tool= 填入直链。"}));
}

TEST_F(ToolkitTest, DownloadsShowsItsProgressAndStartsIt) {
  server_->write("/tools/vazaVOzozer.exe", http_test::Pattern(200'000));
  // No length: the percent stays 0 until the end.
  ASSERT_TRUE(server_->set_rule("/tools/vazaVOzozer.exe", {{"content_length", "omit"}, {"rate", 400'000}}));
  // A leftover under the temporary name must be dropped, not continued; the content check below
  // would notice any of it in the result.
  dir_.write("soft/_tool_download.tmp.exe", "an earlier failed move");
  DownloadToolkit(Deps(server_->url("/tools/vazaVOzozer.exe")), {});
  EXPECT_EQ(popup.events, (std::vector<std::string>{"show", "close 下载完成，正在启动...", "start vazaVOzozer.exe"}));
  EXPECT_EQ(http_test::ReadFile(soft + "vazaVOzozer.exe"), http_test::Pattern(200'000));
  EXPECT_FALSE(std::filesystem::exists(soft + "_tool_download.tmp.exe"));
  // The last wait is the pause on the final text, after the 100 ms polls.
  EXPECT_EQ(waits.back(), 600ms);
  // 0 while it ran, then 100 once done: nothing in between.
  ASSERT_FALSE(popup.percents.empty());
  EXPECT_EQ(popup.percents.front(), 0);
  // The sampler may miss the short time at 100. `done` is then the end of the list and each sample
  // has to be 0.
  const auto done = std::find(popup.percents.begin(), popup.percents.end(), 100);
  for (auto it = popup.percents.begin(); it != popup.percents.end(); ++it) {
    EXPECT_EQ(*it, it < done ? 0 : 100) << (it - popup.percents.begin());
  }
  EXPECT_FALSE(popup.shown->indeterminate.load());

  // A second click starts what is there.
  popup.events.clear();
  // The file now has its installed name, so neither the pop-up nor a download is expected.
  DownloadToolkit(Deps(server_->url("/tools/vazaVOzozer.exe")), {});
  EXPECT_EQ(popup.events, std::vector<std::string>{"start vazaVOzozer.exe"});
}

TEST_F(ToolkitTest, AFailedDownloadSaysSo) {
  // The program is run once here, so an https link that fails is not
  // fetched again over plain http (the server speaks only that).
  server_->write("/tools/vazaVOzozer.exe", "a tool");
  const std::string https = "https://127.0.0.1:" + std::to_string(server_->port()) + "/tools/vazaVOzozer.exe";
  for (const std::string& url : {server_->url("/tools/missing.exe"), https}) {
    SCOPED_TRACE(url);
    popup.events.clear();
    DownloadToolkit(Deps(url), {});
    // Show, close and box: a failed download adds no start.
    ASSERT_EQ(popup.events.size(), 3u);
    EXPECT_EQ(popup.events.back(), "box 工具下载失败，请稍后重试。");
    EXPECT_FALSE(std::filesystem::exists(soft + "vazaVOzozer.exe"));
  }
  // The https link fails before the server sees a request it can count, so a second one here would
  // mean a retry over plain http.
  EXPECT_EQ(Requests(), 1u);  // the missing one's
}

TEST_F(ToolkitTest, ALauncherClosingDuringTheDownloadEndsItWithoutABox) {
  constexpr int kSize = 2'000'000, kRate = 20'000;  // 100 s for all of it
  server_->write("/tools/vazaVOzozer.exe", http_test::Pattern(kSize));
  ASSERT_TRUE(server_->set_rule("/tools/vazaVOzozer.exe", {{"rate", kRate}}));
  std::stop_source closing;
  std::thread worker([&] { DownloadToolkit(Deps(server_->url("/tools/vazaVOzozer.exe")), closing.get_token()); });
  // Waits for the temporary file, so that the stop hits a running download and not the steps
  // before it.
  ASSERT_TRUE(http_test::WaitFor([&] { return std::filesystem::exists(soft + "_tool_download.tmp.exe"); }));
  const auto asked = std::chrono::steady_clock::now();
  closing.request_stop();
  worker.join();
  // Far sooner than the download would have ended had the stop gone
  // unheard, however busy the machine (well under a second at rest).
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(kSize / kRate / 4));
  // The status is still the downloading one, and neither a box nor a start follows the close.
  EXPECT_EQ(popup.events, (std::vector<std::string>{"show", "close 正在下载 vazaVOzozer.exe"}));
  EXPECT_FALSE(std::filesystem::exists(soft + "vazaVOzozer.exe"));
}

TEST(ToolkitPercent, ZeroWhileTheTotalIsUnknown) {
  EXPECT_EQ(ToolkitPercent(500, 0), 0);
  EXPECT_EQ(ToolkitPercent(50, 200), 25);
  // More bytes than announced stay at 100 instead of giving 150.
  EXPECT_EQ(ToolkitPercent(300, 200), 100);
  EXPECT_EQ(ToolkitPercent(0, 200), 0);
}

}  // namespace
}  // namespace sorvel::engine
