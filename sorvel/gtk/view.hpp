// The launcher window on GTK 3: one undecorated window whose drawing area
// paints the control tree and feeds it the pointer. Presses and releases on
// the same control are clicks, bubbled to the tree's handler; "minbtn"
// minimises and "closebtn" asks to close, as the window's own buttons.
#pragma once

#include <functional>
#include <string>
#include <utility>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace sorvel::skin {
class ControlTree;
class ImageCache;
struct Resources;
}  // namespace sorvel::skin

namespace sorvel::gtk {

class SkinView {
 public:
  SkinView(skin::ControlTree& tree, const skin::Resources& resources, skin::ImageCache& images);
  ~SkinView();
  SkinView(const SkinView&) = delete;
  SkinView& operator=(const SkinView&) = delete;

  [[nodiscard]] GtkWindow* window() const;
  void SetTitle(const std::string& title);
  // Centred on the screen, shown, with focus.
  void ShowCentred();
  // Brought forward: restored when minimised, shown and raised.
  void Present();
  // Taken off the screen (Present brings it back).
  void Hide();
  void Move(int x, int y);
  [[nodiscard]] std::pair<int, int> Position() const;
  void Minimise();
  // Asks to close, as the window manager's close does.
  void RequestClose();

  // Pointer hooks (window dragging): the press point in window coordinates
  // and the pointer in screen coordinates.
  std::function<void(int x, int y, int x_root, int y_root)> on_press;
  std::function<void(int x_root, int y_root)> on_motion;
  std::function<void()> on_release;
  // The close request; returns whether the window may go.
  std::function<bool()> on_close_request;

  struct Impl;  // GTK's callbacks reach it

 private:
  Impl* impl_;
};

}  // namespace sorvel::gtk
