// The game tasks' side of the window: their view of the game box, and the
// flows the start-up and the download and update buttons start.
#include "sorvel/engine/download_game/download_game.hpp"
#include "sorvel/engine/startup/startup.hpp"
#include "sorvel/engine/update/game_update.hpp"
#include "sorvel/window/main_window.hpp"
#include "sorvel/window/progress.hpp"

namespace sorvel::window {

// The way by which the display's methods reach the window: fn is handed to the port to run on the
// UI side. The box is looked up when fn runs, not when it is queued, so after a change of game the
// update goes to the box of the game then current. fn gets whatever GameBox gives, null included.
// The window is held by plain pointer and must outlive what is queued.
void MainWindow::BoxDisplay::OnUi(std::function<void(MainWindow&, skin::Control*)> fn) {
  window_.deps_.port.RunOnUi([w = &window_, fn = std::move(fn)] { fn(*w, w->GameBox(w->deps_.state.currentGame)); });
}

void MainWindow::BoxDisplay::ResetProgress() {
  OnUi([](MainWindow& w, skin::Control* box) { window::ResetDownloadProgress(w.tree(), box); });
}

void MainWindow::BoxDisplay::SetProgress(int percent, bool force) {
  OnUi([percent, force](MainWindow& w, skin::Control* box) {
    window::SetDownloadProgress(w.tree(), box, percent, force);
    // Has to come after SetDownloadProgress, which writes the percent into the same label; the
    // other way round the number would cover the retry text.
    w.ShowRetryText(box);
  });
}

void MainWindow::BoxDisplay::ShowRetrying(bool on) {
  OnUi([on](MainWindow& w, skin::Control* box) {
    // Set inside the queued function, so the flag changes in order with the progress updates
    // queued around it.
    w.retrying_ = on;
    // With show off the speed label is emptied, and the three zeros don't matter. Turning retrying
    // off restores no text: the label keeps the retry text until the next progress or text update.
    if (on) ShowSpeedAndRemaining(w.tree(), box, 0, 0, 0, false);
    w.ShowRetryText(box);
  });
}

void MainWindow::ShowRetryText(skin::Control* box) {
  if (!retrying_) return;
  if (skin::Control* label = skin::ControlTree::FindIn(box, "progresstext")) {
    tree().SetAttribute(label, "text", std::string(engine::kRetryingText));
  }
}

// Writes the label even while retrying; the next SetProgress then puts the retry text back.
void MainWindow::BoxDisplay::SetProgressText(std::string text) {
  OnUi([text = std::move(text)](MainWindow& w, skin::Control* box) {
    if (skin::Control* label = skin::ControlTree::FindIn(box, "progresstext")) w.tree().SetAttribute(label, "text", text);
  });
}

void MainWindow::BoxDisplay::ShowSpeed(std::int64_t speed, std::int64_t downloaded, std::int64_t total, bool show) {
  OnUi([=](MainWindow& w, skin::Control* box) { ShowSpeedAndRemaining(w.tree(), box, speed, downloaded, total, show); });
}

void MainWindow::BoxDisplay::StartProgressTimer() {
  OnUi([](MainWindow& w, skin::Control*) {
    // The callback holds the window by reference, so the timer must not outlast it.
    w.deps_.port.StartTimer(engine::kTimerDownloadProgress, engine::kProgressPeriod, [&w] { w.ProgressTimerProc(); });
  });
}

void MainWindow::BoxDisplay::StopProgressTimer() {
  OnUi([](MainWindow& w, skin::Control*) { w.deps_.port.StopTimer(engine::kTimerDownloadProgress); });
}

void MainWindow::BoxDisplay::ShowDownloadBox() {
  OnUi([](MainWindow& w, skin::Control* box) {
    w.tree().Hide(skin::ControlTree::FindIn(box, "progress_box"));
    w.tree().Show(skin::ControlTree::FindIn(box, "download_box"));
    w.tree().Invalidate(box);
  });
}

// The members are given by position and must follow the order in GameTaskContext. Without a clock
// in the dependencies the system clock is used.
engine::GameTaskContext MainWindow::TaskContext(std::stop_token st) {
  auto& state = deps_.state;
  return engine::GameTaskContext{state,     deps_.port,
                                 display_,  state.client,
                                 state.sevenZip, deps_.log,
                                 deps_.clock != nullptr ? *deps_.clock : quillet::base::system_clock(), std::move(st)};
}

void MainWindow::DownloadGameFlow(std::stop_token st) {
  engine::GameTaskContext ctx = TaskContext(st);
  // Both steps refer to the local ctx, so they are valid only until this function returns. They
  // let the download check for an update and run it with the same context and stop token.
  const engine::DownloadGameSteps steps{[&ctx](int game) { return engine::NeedUpdate(ctx, game); },
                                        [&ctx] { engine::UpdateGame(ctx); }};
  engine::DownloadGame(ctx, steps);
}

void MainWindow::RunStartupFlow(std::stop_token st) {
  // spawn calls SpawnDetached directly, on whichever thread the flow calls it, while makeWay
  // queues MakeWay for the UI side. Both hold the window, which must outlive the flow.
  engine::StartupContext ctx{.state = deps_.state,
                             .port = deps_.port,
                             .log = deps_.log,
                             .clock = deps_.clock != nullptr ? *deps_.clock : quillet::base::system_clock(),
                             .exePath = deps_.exe_path,
                             .spawn = [this](const std::vector<std::string>& argv,
                                             const std::string& folder) { return SpawnDetached(argv, folder); },
                             .startBuild = deps_.start_build,
                             .exitProcess = deps_.exit_process,
                             .useEmbeddedConfig = {},
                             .rename = {},
                             .makeWay = [this](bool away) { deps_.port.RunOnUi([this, away] { MakeWay(away); }); },
                             .stop = std::move(st),
                             .startedByUpdate = deps_.started_by_update};
  (void)engine::RunStartup(ctx);
}

void MainWindow::UpdateGameFlow(std::stop_token st) {
  engine::GameTaskContext ctx = TaskContext(st);
  engine::UpdateGame(ctx);
}

}  // namespace sorvel::window
