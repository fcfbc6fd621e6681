// The controller's copy of the host's cursor shapes, so that each shape
// reaches the console once per slot and generation and later references
// send only a packet that points at it.
//
// 32 slots, each empty or holding one shape with its generation and whether
// the console has it; beside them the current reference and visibility.
// Pure state: the receive loop hands the packets built here to the console.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "quillet/base/bytes.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::link::controller {

class CursorCache {
 public:
  static constexpr std::size_t kSlots = 32;

  struct Slot {
    proto::CursorShape shape;
    std::uint64_t generation = 0;
    bool sent = false;
  };

  // A Cursor message: the packet for the console. It carries the shape
  // (first time), points at the slot (shape already sent) or has no shape
  // (none current, or its image has not arrived).
  [[nodiscard]] Bytes on_cursor(proto::CursorVisibility visibility, const std::optional<proto::CursorRef>& reference);
  // A CursorImage message: a packet with the shape when it is the current
  // cursor's, else none. Dropped (none) for a slot out of range, an empty or
  // mis-sized image, or a generation not newer than the slot's.
  [[nodiscard]] std::optional<Bytes> on_image(const proto::CursorRef& reference, proto::CursorShape image);

  [[nodiscard]] const std::optional<Slot>& slot(std::size_t i) const { return slots_.at(i); }
  [[nodiscard]] const std::optional<proto::CursorRef>& current() const { return current_; }

 private:
  // The packet with a copy of the slot's shape; marks it sent.
  [[nodiscard]] Bytes shape_packet(std::uint8_t index, Slot& slot);

  std::array<std::optional<Slot>, kSlots> slots_;
  std::optional<proto::CursorRef> current_;
  proto::CursorVisibility visibility_ = proto::CursorVisibility::Visible;
};

}  // namespace quillet::link::controller
