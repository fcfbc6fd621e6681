#include "sorvel/window/main_window.hpp"

namespace sorvel::window {

MainWindow::MainWindow(const skin::SkinSource& source, base::UiLoop& loop, base::MessageBoxes& boxes)
    : source_(source), loop_(loop), boxes_(boxes), images_(source) {}

std::unique_ptr<skin::Control> MainWindow::CreateCustomControl(std::string_view xml_class) {
  return skin::placeholder_custom_controls()(xml_class);
}

quillet::base::Result<void> MainWindow::Build() {
  skin_ = QUILLET_TRY(skin::LoadSkin(source_, &MainWindow::CreateCustomControl));
  tree().SetClickHandler([this](const skin::ClickEvent& e) { return OnClick(e); });
  return {};
}

void MainWindow::OnWindowReady() {}

bool MainWindow::OnClick(const skin::ClickEvent&) { return true; }

bool MainWindow::OnCloseRequest() {
  loop_.quit();
  return true;
}

}  // namespace sorvel::window
