/*
 * Turns a change in a capture's pointer into messages on the send queue. The step reads the
 * capture's state, settles under the session's mutex whether this stream may speak, finds or fills
 * a slot for a new image, then queues a Cursor naming the session's current image. Slots, counter
 * and owner are shared by the session's streams, while each pipeline keeps its own generations and
 * retry flag.
 */
#include "quillet/app/host/pipeline/session_cursor.hpp"

#include <algorithm>

#include "quillet/base/siphash.hpp"

namespace quillet::pipeline {
namespace {

using link::queue::SendError;

void put_le(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The slot an image not held yet goes to: the first free one, else the one
// named least recently (the first on ties).
std::size_t slot_for_new_image(const std::array<CursorSlot, kCursorSlots>& slots) {
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].occupied) return i;
    if (slots[i].last_use < slots[chosen].last_use) chosen = i;
  }
  return chosen;
}

proto::CursorShape shape_of(const capture::CursorImage& image) {
  return {image.width, image.height, image.hot_x, image.hot_y, image.rgba};
}

}  // namespace

std::uint64_t cursor_image_hash(const capture::CursorImage& image) {
  std::uint8_t head[16];
  put_le(head, image.width, 2);
  put_le(head + 2, image.height, 2);
  put_le(head + 4, image.hot_x, 2);
  put_le(head + 6, image.hot_y, 2);
  // The length ends the head, 2 + 2 + 2 + 2 + 8 = 16 bytes, so every byte hashed from it has been
  // set.
  put_le(head + 8, image.rgba.size(), 8);
  base::SipHasher h;
  h.update(ByteView(head, sizeof head));
  h.update(ByteView(image.rgba.data(), image.rgba.size()));
  return h.finish();
}

void SessionCursor::set_streams(std::uint32_t streams) {
  std::lock_guard lock(mutex_);
  streams_ = streams;
  if (owner_ && *owner_ >= streams) owner_.reset();
}

std::optional<std::uint8_t> SessionCursor::owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

std::optional<proto::CursorRef> SessionCursor::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::expected<void, SendError> cursor_step(PipelineCursor& pipeline, SessionCursor& session, std::uint8_t stream,
                                           const capture::SharedCapture& capture, link::queue::SendQueue& queue) {
  const capture::CaptureCursor cursor = capture.cursor();  // the capture's lock, released here
  // A retry has to pass even with an unchanged generation, because the step records the generation
  // as handled even when the queue was full.
  if (!pipeline.retry && cursor.generation <= pipeline.handled_generation) return {};
  const bool new_image = cursor.image && cursor.shape_generation > pipeline.sent_shape_generation;

  std::optional<SendError> refused;
  {
    std::lock_guard lock(session.mutex_);
    bool speaks = true;
    if (session.streams_ >= 2) {
      if (cursor.here) {
        session.owner_ = stream;
      } else if (session.owner_ == stream) {
        // The stream that loses the pointer still speaks this once, so its last state reaches the
        // controller.
        session.owner_.reset();
      } else if (session.owner_) {
        speaks = false;  // another display shows the pointer: that stream speaks for it
      }
    }
    if (!speaks) {
      pipeline.retry = false;
      // Makes the image count as new when this stream speaks again, since another stream may have
      // changed current_ meanwhile.
      pipeline.sent_shape_generation = 0;
    } else {
      if (new_image) {
        const std::uint64_t hash = cursor_image_hash(*cursor.image);
        const std::uint64_t use = ++session.counter_;
        auto& slots = session.slots_;
        const auto held = std::ranges::find_if(slots, [&](const CursorSlot& s) { return s.occupied && s.hash == hash; });
        if (held != slots.end()) {
          // Only the last use moves; the generation stays, as the controller knows the image by
          // it.
          held->last_use = use;
          session.current_ = proto::CursorRef{static_cast<std::uint8_t>(held - slots.begin()), held->generation};
        } else {
          const std::size_t i = slot_for_new_image(slots);
          slots[i] = CursorSlot{true, hash, use, use};
          const proto::CursorRef reference{static_cast<std::uint8_t>(i), use};
          auto sent = link::queue::send_host_msg(
              queue, proto::HostMsg{proto::HostMsg::CursorImage{reference, shape_of(*cursor.image)}});
          if (sent) {
            session.current_ = reference;
          } else {
            // An image that was never queued must not be found by its hash later. current_ still
            // names the image before it.
            slots[i].occupied = false;
            refused = sent.error();
          }
        }
      }
      const auto visibility = static_cast<proto::CursorVisibility>(cursor.visibility);
      auto sent = link::queue::send_host_msg(queue, proto::HostMsg{proto::HostMsg::Cursor{visibility, session.current_}});
      // Full only asks for another round, so a later error that ends the pipeline replaces it;
      // such an error is itself kept.
      if (!sent && (!refused || *refused == SendError::Full)) refused = sent.error();
      if (!refused) {
        // Recorded only when nothing was refused. If just the Cursor was, the retry finds the
        // image by its hash and doesn't send it twice.
        pipeline.sent_shape_generation = cursor.shape_generation;
        pipeline.retry = false;
      } else if (*refused == SendError::Full) {
        pipeline.retry = true;
      }
    }
  }
  pipeline.handled_generation = cursor.generation;
  if (refused && *refused != SendError::Full) return std::unexpected(*refused);
  return {};
}

}  // namespace quillet::pipeline
