/*
 * Builds the console's cursor packets from a reference and an image that may arrive in either
 * order. Whichever completes the pair sends the pixels, and the slot's sent flag makes later
 * references to it go without them.
 */
#include "quillet/link/controller/cursor_cache.hpp"

namespace quillet::link::controller {

using proto::CursorImageData;
using proto::CursorSlotImage;

Bytes CursorCache::shape_packet(std::uint8_t index, Slot& slot) {
  // Set on building the packet, so one the caller drops is not built again with pixels for this
  // generation.
  slot.sent = true;
  const auto& s = slot.shape;
  return proto::cursor_media_packet(visibility_, index, CursorImageData{s.width, s.height, s.hot_x, s.hot_y, s.rgba});
}

Bytes CursorCache::on_cursor(proto::CursorVisibility visibility, const std::optional<proto::CursorRef>& reference) {
  visibility_ = visibility;
  if (reference && reference->slot < kSlots) {
    current_ = reference;
  } else {
    current_.reset();
  }
  if (current_) {
    auto& slot = slots_[current_->slot];
    if (slot && slot->generation == current_->generation) {
      if (slot->sent) return proto::cursor_media_packet(visibility_, current_->slot, CursorSlotImage{});
      return shape_packet(current_->slot, *slot);
    }
  }
  return proto::cursor_media_packet(visibility_, 0, std::monostate{});
}

std::optional<Bytes> CursorCache::on_image(const proto::CursorRef& reference, proto::CursorShape image) {
  if (reference.slot >= kSlots) return std::nullopt;
  // In 64 bits: two 16-bit sides multiplied by 4 don't fit in 32.
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels == 0 || image.rgba.size() != pixels * 4) return std::nullopt;
  auto& slot = slots_[reference.slot];
  // A slot holding generation 7 refuses 6 and 7 and takes 8, which starts out unsent.
  if (slot && slot->generation >= reference.generation) return std::nullopt;
  slot = Slot{std::move(image), reference.generation, false};
  // An image that isn't current stays stored for a later on_cursor.
  if (current_ != reference) return std::nullopt;
  return shape_packet(reference.slot, *slot);
}

}  // namespace quillet::link::controller
