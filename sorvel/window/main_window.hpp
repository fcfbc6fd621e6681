// The launcher's main window over the control tree: built from the skin's
// "basic_single.xml", with the launcher's click handling and close route.
#pragma once

#include <memory>
#include <string_view>

#include "quillet/base/error.hpp"
#include "sorvel/base/message_boxes.hpp"
#include "sorvel/base/ui_loop.hpp"
#include "sorvel/skin/image_cache.hpp"
#include "sorvel/skin/skin_source.hpp"

namespace sorvel::window {

class MainWindow {
 public:
  MainWindow(const skin::SkinSource& source, base::UiLoop& loop, base::MessageBoxes& boxes);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The launcher's custom controls by XML class; null for the standard ones.
  [[nodiscard]] static std::unique_ptr<skin::Control> CreateCustomControl(std::string_view xml_class);
  // Reads the skin into the control tree.
  [[nodiscard]] quillet::base::Result<void> Build();

  [[nodiscard]] skin::ControlTree& tree() const { return *skin_.tree; }
  [[nodiscard]] const skin::Resources& resources() const { return skin_.resources; }
  [[nodiscard]] skin::ImageCache& images() { return images_; }
  [[nodiscard]] const skin::SkinSource& source() const { return source_; }

  // Runs once the window is built and shown.
  void OnWindowReady();
  bool OnClick(const skin::ClickEvent& event);
  // The window manager's close: ends the UI loop. Returns true (it may go).
  bool OnCloseRequest();

 private:
  const skin::SkinSource& source_;
  base::UiLoop& loop_;
  base::MessageBoxes& boxes_;
  skin::Skin skin_;
  skin::ImageCache images_;
};

}  // namespace sorvel::window
