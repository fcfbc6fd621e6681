// The pointer as one opening of a display follows it: what each round
// reports about its visibility and shape, and frames with the pointer drawn
// in for subscribers who want it in the picture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quillet/app/host/capture/cursor_shape.hpp"
#include "quillet/app/host/capture/display_backend.hpp"
#include "quillet/app/host/capture/frame.hpp"
#include "quillet/app/host/capture/frame_pool.hpp"

namespace quillet::capture {

// Kept per opening by the capture thread; starts afresh with every opening.
struct PointerState {
  // The top left of the shape in the upright picture, as last reported.
  std::int32_t x = 0;
  std::int32_t y = 0;
  // The display reports the pointer on it. Until it says otherwise, it is
  // taken to, and nothing is asked of the system cursor.
  bool reported_visible = true;
  // The visibility of the last pointer update: whether to draw it.
  bool update_visible = false;
  std::shared_ptr<const PointerShape> shape;
};

// What one round found out about the pointer, for the publication.
struct CursorRound {
  std::optional<CursorVisibility> visibility;  // none: nothing known this round
  std::optional<bool> here;
  bool moved = false;  // position or visibility changed: redraw the cursor frame
  bool new_shape = false;
  std::shared_ptr<const CursorImage> image;  // a new picture, to publish if it differs
};

// Applies one acquisition's pointer news to `state`; asks the display about
// the system cursor when it doesn't report the pointer itself. After a
// timeout there is nothing to apply: the round knows nothing.
[[nodiscard]] CursorRound update_pointer(PointerState& state, const AcquiredFrame& frame, Duplication& display);

// `source` with the pointer drawn in, dated `instant`: a pooled memory frame
// (kept in the pool while it has room), or the source itself when there is
// nothing to draw (no shape, the pointer not shown on this display, or
// entirely outside the picture).
[[nodiscard]] Result<FrameRef> compose_cursor_frame(const PointerState& state, const FrameRef& source,
                                                    TimePoint instant, FramePool& pool);

}  // namespace quillet::capture
