// The launcher's main window over the control tree: the sequence that runs
// once the skin is built, the launcher's window messages and timers, the
// click dispatch by control name, dragging, and the close route.
//
// Workers never hold the window: they get the LauncherState and the UiPort,
// and the close route stops and joins them before either goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/error.hpp"
#include "sorvel/base/launcher_log.hpp"
#include "sorvel/engine/game_task.hpp"
#include "sorvel/engine/launcher_state.hpp"
#include "sorvel/engine/shell/compat_layers.hpp"
#include "sorvel/engine/startup/startup.hpp"
#include "sorvel/engine/toolkit/toolkit_download.hpp"
#include "sorvel/engine/ui_port.hpp"
#include "sorvel/skin/image_cache.hpp"
#include "sorvel/skin/language_table.hpp"
#include "sorvel/skin/skin_source.hpp"
#include "sorvel/window/drag_tracker.hpp"
#include "sorvel/window/task_starter.hpp"
#include "sorvel/window/window_host.hpp"

namespace sorvel::window {

inline constexpr std::chrono::milliseconds kWorkerStopBound{10000};

struct WindowDeps {
  engine::LauncherState& state;
  engine::UiPort& port;
  TaskStarter& tasks;
  base::LauncherLog& log;
  WindowHost* host = nullptr;
  std::string exe_path;                   // the running program's full path
  std::function<void(int)> exit_process;  // ends the process at once
  // The system's compatibility settings; null: none (Linux keeps none).
  engine::CompatLayerStore* compat_layers = nullptr;
  // Opens a web link in the browser (tests record it instead).
  std::function<void(const std::string&)> open_url;
  // The tools archive the program carries (empty in tests that need none).
  std::span<const std::uint8_t> tools_archive;
  // Starts a program in a folder, detached (tests record it instead).
  std::function<bool(const std::vector<std::string>& argv, const std::string& folder)> spawn_detached;
  // False: the background video's sound plays nowhere (tests).
  bool video_audio = true;
  // The first run's disk picker (empty: cancelled) and the room on a disk;
  // without them the picker counts as cancelled and the platform tells the room.
  std::function<std::string(const std::string& title)> choose_folder;
  std::function<std::optional<std::uint64_t>(const std::string& path)> free_bytes;
  // The toolkit download's pop-up; null: none is shown.
  engine::ToolProgressPopup* tool_popup = nullptr;
  // The clock the game tasks wait on; the real one when null.
  quillet::base::Clock* clock = nullptr;
  // Started by a self-update and running from beside `exe_path` until it
  // has proved itself: what that update has under way stays.
  bool started_by_update = false;
  // Starts a new build of the launcher, watched; null: started as any
  // program is (the process's start passes its single-instance lock on).
  engine::StartBuildFn start_build;
};

class MainWindow {
 public:
  MainWindow(const skin::SkinSource& source, WindowDeps deps);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  [[nodiscard]] static std::unique_ptr<skin::Control> CreateCustomControl(std::string_view xml_class);
  // Reads the skin into the control tree.
  [[nodiscard]] quillet::base::Result<void> Build();

  [[nodiscard]] skin::ControlTree& tree() const { return *skin_.tree; }
  [[nodiscard]] const skin::Resources& resources() const { return skin_.resources; }
  [[nodiscard]] skin::ImageCache& images() { return images_; }

  // Sets the window up; Config.ini loads on a worker meanwhile, the window
  // showing its start-up state (no game panel), and the rest follows.
  void OnWindowReady();
  // Config.ini is still loading: the window shows its start-up state.
  [[nodiscard]] bool loading_config() const { return loadingConfig_; }
  void OnMessage(engine::WindowMessage message, std::intptr_t wparam);
  bool OnClick(const skin::ClickEvent& event);
  // The window manager's close: stops the workers (bounded), then the loop.
  bool OnCloseRequest();

  // Pointer events for dragging: the press in client coordinates, moves in
  // screen coordinates.
  void OnMouseDown(int x, int y);
  void OnMouseMove(int screen_x, int screen_y);
  void OnMouseUp();

  // The game box of a game (game 1 shares game 0's); null above 5.
  [[nodiscard]] skin::Control* GameBox(int game) const;
  // A control inside the "ctrlbox" of that game's box.
  [[nodiscard]] skin::Control* FindGameControl(int game, std::string_view name) const;

  void LoadLanguage();
  void ApplyButtonTexts();
  void StyleStartButton(skin::Control* button, const std::string& text);
  [[nodiscard]] const skin::LanguageTable& language() const { return language_; }

 private:
  void ProgressTimerProc();
  bool OnGameClick(std::string_view name);
  bool OnOtherClick(std::string_view name, const skin::ClickEvent& event);
  void FontSwitchClick(std::string_view variant);
  void ShowBox(std::string text, std::string caption_fallback, base::MessageIcon icon);
  [[nodiscard]] std::string Caption(std::string_view fallback) const;
  [[nodiscard]] bool GameFolderExists(int game) const;
  void StartProgress();
  void Hide(std::string_view name);
  void Show(std::string_view name);
  void HideInBox(std::string_view name);
  void ShowInBox(std::string_view name);

  // The shell's actions (shell_actions.cpp).
  bool SpawnDetached(const std::vector<std::string>& argv, const std::string& folder);

  void LoadRemoteConfig();
  // What follows the launcher configuration at window-ready.
  void FinishWindowReady();
  // Fetches the game's remote version on a worker; its answer refreshes the
  // version texts. One fetch per game at a time.
  void FetchRemoteVersion(int game);
  int ReadSelectedZone();
  void RelocateOnFirstRun();
  void ExtractSoftTools();
  void StartBackgroundVideo();
  void SetSevenZipProgram(const std::string& path);
  void KillSevenZip();
  void UpdateForceUpdateButton();
  void ShowNewsTab();
  void SelectInfoTab();
  void ShowGameBoxByState(int game);
  void RefreshVersionInfo(int game, bool installed);
  void ShowVersionLabels(int game);
  void ShowVersionInfo();
  // The game panel and the zones (panel.cpp).
  void BuildGamePanel();
  void PaintZoneList();
  // "single_hero" and "single_status" for the selected zone.
  void ShowZoneTitle();
  void UpdateActionButtons();
  void SelectZone(int zone);
  // The selected zone's display record and Config.ini entry.
  [[nodiscard]] engine::GameView& ZoneView();
  [[nodiscard]] const engine::GameEntry& ZoneEntry() const;
  // The news lines (news.cpp).
  void StartNewsMarquee();
  void FillNewsList();
  [[nodiscard]] std::string CurrentMarqueeItem(int x) const;
  // A news fetch for `zone` on a worker, current while the news generation
  // stays `generation`.
  void StartFetchNews(int zone, int generation);
  void OpenWebLink(const std::string& link);
  [[nodiscard]] int RepairWindowCompat();
  void ResetDownloadProgress(skin::Control* box);
  // Puts the retrying text back over the percent while a transfer retries.
  void ShowRetryText(skin::Control* box);
  void ToggleVideoSound();
  // Makes way for a new build while it proves itself, or comes back.
  void MakeWay(bool away);
  void StartToolkitDownload();
  void StartRemoteAssistance();
  [[nodiscard]] std::string GameExePath(const engine::GameEntry& game) const;
  void FontSwitchFlow(std::string variant, std::string folder, std::stop_token st);
  void RunStartupFlow(std::stop_token st);
  void DownloadGameFlow(std::stop_token st);
  void UpdateGameFlow(std::stop_token st);
  void DownloadToolkitFlow(std::stop_token st);

  // The game box of the current game as the game tasks see it.
  class BoxDisplay final : public engine::GameDisplay {
   public:
    explicit BoxDisplay(MainWindow& window) : window_(window) {}
    void ResetProgress() override;
    void SetProgress(int percent, bool force) override;
    void SetProgressText(std::string text) override;
    void ShowSpeed(std::int64_t speed, std::int64_t downloaded, std::int64_t total, bool show) override;
    void StartProgressTimer() override;
    void StopProgressTimer() override;
    void ShowRetrying(bool on) override;
    void ShowDownloadBox() override;

   private:
    // Runs `fn` with the current game's box on the UI thread.
    void OnUi(std::function<void(MainWindow&, skin::Control*)> fn);
    MainWindow& window_;
  };
  [[nodiscard]] engine::GameTaskContext TaskContext(std::stop_token st);

  const skin::SkinSource& source_;
  WindowDeps deps_;
  skin::Skin skin_;
  skin::ImageCache images_;
  skin::LanguageTable language_;
  skin::Control* gamectrl_ = nullptr;
  std::array<skin::Control*, engine::kGameSlots> boxes_{};
  DragTracker drag_;
  BoxDisplay display_{*this};
  bool retrying_ = false;  // UI thread: the game box says "重试中..." over the percent
  bool loadingConfig_ = false;  // UI thread: only the window's own buttons act
  std::array<bool, engine::kGameSlots> versionFetching_{};  // UI thread
};

}  // namespace sorvel::window
