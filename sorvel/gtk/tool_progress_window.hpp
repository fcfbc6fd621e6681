// The toolkit download's pop-up: a small undecorated window that stays on
// top, out of the task bar, with round corners, draggable from any point and
// redrawn every 33 ms from the download's state.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "sorvel/base/ui_loop.hpp"
#include "sorvel/engine/toolkit/toolkit_download.hpp"

typedef struct _cairo cairo_t;

namespace sorvel::gtk {

inline constexpr int kToolPopupWidth = 420;
inline constexpr int kToolPopupHeight = 150;

// Draws the pop-up's picture (a `width` × `height` client area) for `state`.
void PaintToolProgress(cairo_t* cr, const engine::ToolProgressState& state, int width, int height);

class GtkToolProgressPopup final : public engine::ToolProgressPopup {
 public:
  explicit GtkToolProgressPopup(base::UiLoop& loop) : loop_(loop) {}
  void Show(std::shared_ptr<engine::ToolProgressState> state) override;
  void Close(const std::shared_ptr<engine::ToolProgressState>& state) override;

  struct Shown;  // one pop-up, reached from GTK's callbacks

 private:
  base::UiLoop& loop_;
  std::mutex mutex_;
  std::condition_variable gone_;
  std::map<const engine::ToolProgressState*, std::shared_ptr<Shown>> shown_;  // guarded by mutex_
};

}  // namespace sorvel::gtk
