// The window's shell actions: the tools archive, remote assistance, the
// compatibility repair, the game's program path and the font switch.
#include "sorvel/base/text.hpp"
#include "sorvel/engine/relocate/relocate.hpp"
#include "sorvel/engine/shell/compat_layers.hpp"
#include "sorvel/engine/shell/font_switch.hpp"
#include "sorvel/engine/shell/game_paths.hpp"
#include "sorvel/engine/shell/soft_tools.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/window/main_window.hpp"

namespace sorvel::window {

bool MainWindow::SpawnDetached(const std::vector<std::string>& argv, const std::string& folder) {
  // A spawner given in the deps comes before the platform's. From the platform's result only
  // success or failure is kept; the error itself is dropped.
  if (deps_.spawn_detached) return deps_.spawn_detached(argv, folder);
  return platform::spawn_detached(argv, folder).has_value();
}

void MainWindow::RelocateOnFirstRun() {
  // Callbacks missing from the deps get a substitute here: without a folder chooser the answer is
  // an empty path. exit_process is passed on as it is, set or not.
  engine::RelocateDeps relocate{
      .choose_folder = deps_.choose_folder ? deps_.choose_folder : [](const std::string&) { return std::string(); },
      .free_bytes = deps_.free_bytes ? deps_.free_bytes
                                     : [](const std::string& path) -> std::optional<std::uint64_t> {
                                         // An error becomes nullopt, which keeps an unknown amount
                                         // of free space apart from zero bytes free.
                                         auto free = platform::free_bytes(path);
                                         return free ? std::optional(*free) : std::nullopt;
                                       },
      .box = [this](const base::MessageBoxSpec& box) { deps_.port.MessageBox(box); },
      .spawn = [this](const std::vector<std::string>& argv,
                      const std::string& folder) { return SpawnDetached(argv, folder); },
      .exit_process = deps_.exit_process};
  (void)engine::RelocateOnFirstRun(deps_.exe_path, base::ToUtf8(deps_.state.settings.displayName), relocate);
}

namespace {

// Shows nothing, for a window without a pop-up.
class NoPopup final : public engine::ToolProgressPopup {
 public:
  void Show(std::shared_ptr<engine::ToolProgressState>) override {}
  void Close(const std::shared_ptr<engine::ToolProgressState>&) override {}
};

}  // namespace

void MainWindow::StartToolkitDownload() {
  // The task captures `this`, so the window has to outlive it.
  deps_.tasks.Start(Task::kDownloadToolkit, [this](std::stop_token st) { DownloadToolkitFlow(st); });
}

void MainWindow::DownloadToolkitFlow(std::stop_token st) {
  // Used when the deps name no pop-up, so the engine gets a valid pointer either way. As a local
  // it lasts until DownloadToolkit returns.
  NoPopup none;
  engine::DownloadToolkit(
      {.softFolder = deps_.state.paths.softFolder,
       .caption = base::ToUtf8(deps_.state.settings.displayName),
       .url = deps_.state.settings.toolUrl,
       .popup = deps_.tool_popup != nullptr ? deps_.tool_popup : &none,
       .box = [this](const base::MessageBoxSpec& box) { deps_.port.MessageBox(box); },
       .spawn = [this](const std::vector<std::string>& argv,
                       const std::string& folder) { return SpawnDetached(argv, folder); },
       .sleep = {},
       .log = &deps_.log},
      st);
}

void MainWindow::ExtractSoftTools() {
  engine::ExtractSoftTools(deps_.tools_archive, deps_.state.paths.softFolder, deps_.log);
}

void MainWindow::StartRemoteAssistance() {
  const auto box = [this](const base::MessageBoxSpec& spec) { deps_.port.MessageBox(spec); };
  // An unset spawner isn't handed over as an empty function; the shorter call leaves the choice to
  // the engine. SpawnDetached() isn't involved in either branch.
  if (deps_.spawn_detached) {
    engine::StartRemoteAssistance(deps_.state.paths.softFolder, Caption(""), box, deps_.spawn_detached);
  } else {
    engine::StartRemoteAssistance(deps_.state.paths.softFolder, Caption(""), box);
  }
}

int MainWindow::RepairWindowCompat() {
  // Takes the place of an unset store, as the dereference below needs an object in both cases.
  engine::EmptyCompatLayerStore none;
  return engine::RepairWindowCompat(deps_.compat_layers != nullptr ? *deps_.compat_layers : none);
}

std::string MainWindow::GameExePath(const engine::GameEntry& game) const {
  return engine::GameExePath(deps_.state.paths.gameRoot, game);
}

// The strings are taken by value, so the flow has its own copies however long it runs. The stop
// token is unnamed and unused: a stop request doesn't cut the switch short. The outcome goes to
// the window as a posted message, 1 for success and 0 for failure, and no control is touched here.
void MainWindow::FontSwitchFlow(std::string variant, std::string folder, std::stop_token) {
  const bool ok = engine::FontSwitch(deps_.state.endpoints.FontBaseUrl(), variant, folder, deps_.log);
  deps_.port.Post(engine::WindowMessage::kFontSwitched, ok ? 1 : 0);
}

}  // namespace sorvel::window
