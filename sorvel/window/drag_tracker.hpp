// Dragging the borderless window from any point: the press point (client
// coordinates) and the window's rectangle at the press; each move shifts the
// rectangle by how far the pointer has left the press point. The press
// point stays: once the window has moved, the pointer is back on it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "sorvel/skin/control.hpp"

namespace sorvel::window {

class DragTracker {
 public:
  // A point packed as a window message's lParam: x in the low 16 bits, y in
  // the high 16, each signed.
  [[nodiscard]] static std::pair<int, int> PointFromLParam(std::uint32_t lparam) {
    return {static_cast<std::int16_t>(lparam & 0xFFFF), static_cast<std::int16_t>(lparam >> 16)};
  }

  void Press(int x, int y, const skin::Rect& window_rect) {
    press_ = {x, y};
    rect_ = window_rect;
    dragging_ = true;
  }
  // The pointer in client coordinates; the window's new top-left corner.
  [[nodiscard]] std::optional<std::pair<int, int>> Move(int client_x, int client_y) {
    if (!dragging_) return std::nullopt;
    const int dx = client_x - press_.first;
    const int dy = client_y - press_.second;
    rect_ = skin::Rect{rect_.left + dx, rect_.top + dy, rect_.right + dx, rect_.bottom + dy};
    return std::pair{rect_.left, rect_.top};
  }
  void Release() { dragging_ = false; }
  [[nodiscard]] bool dragging() const { return dragging_; }

 private:
  bool dragging_ = false;
  std::pair<int, int> press_{0, 0};
  skin::Rect rect_;
};

}  // namespace sorvel::window
