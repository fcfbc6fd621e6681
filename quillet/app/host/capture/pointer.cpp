/*
 * Tracks the pointer from one acquired frame to the next and draws it into a copy of the picture.
 * update_pointer() merges a frame's pointer news into the lasting state and reports what changed
 * in this round, asking the system cursor when the display does not report the pointer as visible.
 * compose_cursor_frame() then blends the remembered shape at the remembered position, so it
 * depends on the updates having been applied first.
 */
#include "quillet/app/host/capture/pointer.hpp"

#include <algorithm>
#include <cstring>

namespace quillet::capture {
namespace {

// The system cursor's answer. `here` is false only for a cursor that shows
// on another display.
void ask_system_cursor(const PointerState& state, Duplication& display, CursorRound& round) {
  const auto at = display.system_cursor();
  if (!at) {
    round.visibility = CursorVisibility::Hidden;
  } else {
    const OutputEntry& o = display.output();
    const std::int64_t x = at->x;
    const std::int64_t y = at->y;
    // The right and bottom edges are outside. The sums are made in 64 bits so that an output far
    // from the origin cannot overflow them.
    const bool inside = o.left <= x && x < o.left + std::int64_t{o.width} && o.top <= y &&
                        y < o.top + std::int64_t{o.height};
    round.visibility = inside ? CursorVisibility::InFrame : CursorVisibility::Visible;
  }
  round.here = !(*round.visibility == CursorVisibility::Visible && !state.reported_visible);
}

}  // namespace

CursorRound update_pointer(PointerState& state, const AcquiredFrame& frame, Duplication& display) {
  CursorRound round;
  if (const auto& p = frame.pointer) {
    // Stored before the system cursor is asked, because ask_system_cursor() reads it to decide
    // `here`.
    state.reported_visible = p->visible;
    if (p->visible && state.update_visible) {
      round.moved = p->x != state.x || p->y != state.y;
    } else {
      // Appearing or disappearing counts as a move. A pointer that stays hidden does not move,
      // even if its coordinates change.
      round.moved = p->visible != state.update_visible;
      state.update_visible = p->visible;
    }
    state.x = p->x;
    state.y = p->y;
    if (p->visible) {
      round.visibility = CursorVisibility::Visible;
      round.here = true;
    } else {
      ask_system_cursor(state, display, round);
    }
  } else if (!state.reported_visible) {
    ask_system_cursor(state, display, round);
  }

  if (const auto& raw = frame.shape) {
    state.shape = make_pointer_shape(*raw);
    round.image = make_cursor_image(*raw);
    round.new_shape = true;
  }
  return round;
}

Result<FrameRef> compose_cursor_frame(const PointerState& state, const FrameRef& source, TimePoint instant,
                                      FramePool& pool) {
  if (!state.shape || !state.update_visible) return source;
  const PointerShape& shape = *state.shape;
  // The part of the cursor inside the picture. With x = -5 and a width of 32 the columns 0 to 26
  // are drawn, starting from column 5 of the shape.
  const std::int64_t left = std::max<std::int64_t>(state.x, 0);
  const std::int64_t top = std::max<std::int64_t>(state.y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{state.x} + shape.width, source->width());
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{state.y} + shape.height, source->height());
  // A cursor wholly outside changes nothing, so the read-back and the copy are saved.
  if (left >= right || top >= bottom) return source;

  const ByteView pixels = QUILLET_TRY(read_back_frame(*source));
  const std::size_t row_bytes = std::size_t{source->width()} * 4;
  if (pixels.size() < row_bytes * source->height()) return base::fail("the frame holds fewer pixels than its size");
  // The source may have other readers, so the cursor goes into a second frame. The pool cannot
  // hand out the source itself here, since the caller still holds it.
  auto frame = take_pool_frame(pool, source->width(), source->height(), instant);
  const std::span<std::uint8_t> out = frame->fill_pixels();
  std::memcpy(out.data(), pixels.data(), out.size());
  for (std::int64_t y = top; y < bottom; ++y) {
    std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * row_bytes;
    for (std::int64_t x = left; x < right; ++x) {
      // x and y start no lower than the cursor's own corner, so the differences are never negative
      // and the casts lose nothing.
      blend_cursor_pixel(shape, static_cast<std::uint32_t>(x - state.x), static_cast<std::uint32_t>(y - state.y),
                         row + static_cast<std::size_t>(x) * 4);
    }
  }
  // The pool shares the frame with the receiver and can reuse it once the receiver has let go.
  pool.keep(frame);
  return FrameRef(std::move(frame));
}

}  // namespace quillet::capture
