// Stand-ins for the operations of flows that later work builds. Each says
// which piece replaces it; until then it does the least the window needs.
#include "sorvel/window/main_window.hpp"

namespace sorvel::window {

void MainWindow::UpdateForceUpdateButton() { StandIn("UpdateForceUpdateButton"); }  // [L10] game panel
void MainWindow::ShowNewsTab() { StandIn("ShowNewsTab"); }  // [L10] game panel
void MainWindow::SelectInfoTab() { StandIn("SelectInfoTab"); }  // [L10] game panel
void MainWindow::ShowGameBoxByState(int) { StandIn("ShowGameBoxByState"); }  // [L10] game panel
void MainWindow::RefreshVersionInfo(int, bool) { StandIn("RefreshVersionInfo"); }  // [L10] game panel
void MainWindow::ShowVersionLabels(int) { StandIn("ShowVersionLabels"); }  // [L10] game panel
void MainWindow::ShowVersionInfo() { StandIn("ShowVersionInfo"); }  // [L10] game panel
void MainWindow::BuildGamePanel() { StandIn("BuildGamePanel"); tree().Show(gamectrl_); }  // [L10] game panel
void MainWindow::SelectZone(int) { StandIn("SelectZone"); }  // [L10] zones
void MainWindow::StartNewsMarquee() { StandIn("StartNewsMarquee"); }  // [L10] news
void MainWindow::FillNewsList() { StandIn("FillNewsList"); }  // [L10] news
std::string MainWindow::CurrentMarqueeLink(int) { StandIn("CurrentMarqueeLink"); return {}; }  // [L10] news
void MainWindow::FetchNewsFlow(std::stop_token) {}  // [L10] news

}  // namespace sorvel::window
