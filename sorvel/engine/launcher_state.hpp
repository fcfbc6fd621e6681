// What the launcher knows while it runs: its paths, settings, game slots and
// their display records, and the flags its flows share. The window and every
// worker hold it by reference; it outlives them all.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sorvel/engine/extract/seven_zip_runner.hpp"
#include "sorvel/engine/http/http_client.hpp"

namespace sorvel::engine {

inline constexpr int kGameSlots = 6;
inline constexpr int kLauncherBuild = 10012;

// One [GameN] section of Config.ini.
struct GameEntry {
  int available = 0;  // 1 offered, 2 coming soon, else not offered
  std::string name;
  std::string downloadLink;
  std::string link1;
  std::string link2;
  std::string upgradeLink;
  std::string upgradePath;
  std::string folderName;
  std::u16string folderNameW;
  std::string exePath;
  std::string dunDownloadLink;
  std::string dunFileName;
};

// The [Launcher] section and the Config.ini text in use.
struct LauncherSettings {
  std::string configText;
  bool usingEmbeddedConfig = false;
  bool settingsLoaded = false;
  std::u16string displayName;
  std::string toolUrl;
  std::string homeUrl;
  std::string qqUrl;
  std::string registerUrl;
  std::string rechargeUrl;
  std::string selfUpdateLink;
};

// What a game's box shows.
struct GameView {
  bool shown = false;
  bool installed = false;
  bool needsDownload = false;
  bool comingSoon = false;
  bool spare = false;
  bool needsUpdate = false;
  bool refused = false;  // its Config.ini section was refused (an unsafe path): unavailable
  std::u16string name;
  std::u16string type;
  std::u16string text;
  std::u16string backgroundImage;
  std::u16string icon;
  std::u16string remoteVersion;
  std::u16string currentVersionText;
  std::u16string latestVersionText;

  GameView() = default;
  GameView(const GameView&) = delete;
  GameView& operator=(const GameView&) = delete;
  // Copies the flags and moves the strings, leaving the source's empty; a
  // record assigned to itself keeps everything.
  GameView& operator=(GameView&& other) noexcept;
};

struct NewsItem {
  std::u16string date;
  std::u16string title;
  std::string link;
  int marqueeStart = 0;
  int marqueeEnd = 0;
};

// The content server the launcher reaches: a build setting
// (SORVEL_CONTENT_BASE) that the environment variable of the same name
// overrides.
struct Endpoints {
  std::string contentBase;  // no trailing '/'

  [[nodiscard]] static Endpoints FromBuildAndEnvironment();
  [[nodiscard]] std::string ConfigIniUrl() const { return contentBase + "/launcher/Config.ini"; }
  [[nodiscard]] std::string FontBaseUrl() const { return contentBase + "/fonts/"; }
  [[nodiscard]] std::string VideoUrl(int zone) const;
  // The zone's news: zone 1 a JSON file in its folder, any other the news API.
  [[nodiscard]] std::string NewsUrl(int zone, const std::string& folderName) const;
  // Zone 1's notice page, the link of an item that names none.
  [[nodiscard]] std::string NoticePageUrl(const std::string& folderName) const;
};

struct LauncherPaths {
  std::string exeFolder;    // ends with '/'
  std::string exeFileName;  // the name part only
  std::string gameRoot;     // exe folder + "Game/"
  std::string tmpFolder;    // exe folder + "tmp/"
  std::string softFolder;   // exe folder + "soft/"
};

class LauncherState {
 public:
  LauncherState() : endpoints(Endpoints::FromBuildAndEnvironment()) {}
  LauncherState(const LauncherState&) = delete;
  LauncherState& operator=(const LauncherState&) = delete;

  LauncherPaths paths;               // set by the window-ready step, read-only after
  LauncherSettings settings;         // filled by the Config.ini fetch and the start-up worker
  std::array<GameEntry, kGameSlots> games;
  std::array<GameView, kGameSlots> views;
  int currentGame = 0;               // UI thread
  int selectedZone = 0;              // UI thread

  std::atomic<int> busy{0};          // 1 while a download, update or start runs
  std::atomic<bool> startAfterUpdate{true};
  std::atomic<bool> forceUpdate{false};
  std::atomic<bool> startupReady{false};
  std::atomic<int> versionState{-1};
  std::atomic<int> progressPercent{0};
  std::atomic<int> newsGeneration{0};

  // The news list, handed over whole.
  void SetNews(std::vector<NewsItem> items);
  [[nodiscard]] std::vector<NewsItem> News() const;

  Endpoints endpoints;
  // Unpacks the game archive; its program lies in the soft folder.
  SevenZipRunner sevenZip;
  // The window's client: the game archive's transfers.
  HttpClient client;

 private:
  mutable std::mutex news_mutex_;
  std::vector<NewsItem> news_;  // guarded by news_mutex_
};

// The file checker's progress: stored for the progress timer.
void OnFileCheckProgress(LauncherState& state, int percent);

}  // namespace sorvel::engine
