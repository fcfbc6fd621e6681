// The cursor messages of a session's video streams. The controller draws the
// host's pointer itself: each pipeline relays its capture's pointer state as
// `HostMsg::Cursor`, and sends each cursor image once (`HostMsg::CursorImage`),
// after which a slot and generation name it. All pipelines of a session share
// one `SessionCursor`: the images sent so far, and which stream speaks for the
// pointer when the session shows several displays.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>

#include "quillet/app/host/capture/cursor_shape.hpp"
#include "quillet/app/host/capture/registry.hpp"
#include "quillet/link/queue/send_queue.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::pipeline {

inline constexpr std::size_t kCursorSlots = 32;

class SessionCursor;
struct PipelineCursor;

// Runs the cursor step of pipeline `stream` when its capture's pointer
// changed since it last handled it, or when its last offers found the send
// queue full. Never waits: a full queue is tried again at the next round.
// Fails with Closed or TooLarge: the pipeline ends. Takes the capture's lock,
// then the session's, never both at once.
std::expected<void, link::queue::SendError> cursor_step(PipelineCursor& pipeline, SessionCursor& session,
                                                        std::uint8_t stream, const capture::SharedCapture& capture,
                                                        link::queue::SendQueue& queue);

// One image the controller holds.
struct CursorSlot {
  bool occupied = false;
  std::uint64_t hash = 0;
  std::uint64_t last_use = 0;    // the counter at its last lookup
  std::uint64_t generation = 0;  // the counter when it was stored
};

// One per desktop session, shared by the session and its pipelines; it is
// also the session's pipeline group. Slots live as long as the session, so
// an image sent once is named by reference from then on, whichever stream
// sent it.
class SessionCursor {
 public:
  // The number of streams the session shows; the desktop session sets it
  // when it starts its pipelines. A stream beyond them no longer speaks for
  // the pointer.
  void set_streams(std::uint32_t streams);
  [[nodiscard]] std::optional<std::uint8_t> owner() const;
  [[nodiscard]] std::optional<proto::CursorRef> current() const;

 private:
  friend std::expected<void, link::queue::SendError> cursor_step(PipelineCursor&, SessionCursor&, std::uint8_t,
                                                                 const capture::SharedCapture&,
                                                                 link::queue::SendQueue&);
  mutable std::mutex mutex_;
  std::optional<proto::CursorRef> current_;         // guarded by mutex_: the image last named
  std::array<CursorSlot, kCursorSlots> slots_{};    // guarded by mutex_
  std::uint64_t counter_ = 0;                       // guarded by mutex_: images looked up
  std::uint32_t streams_ = 0;                       // guarded by mutex_
  std::optional<std::uint8_t> owner_;               // guarded by mutex_: the stream that last saw the pointer
};

// The session's group of pipelines is this same record.
using PipelineGroup = SessionCursor;

// A pipeline's own part; a pipeline that subscribes to its capture again
// starts over with a fresh one, and so sends the current state again.
struct PipelineCursor {
  std::uint64_t handled_generation = 0;     // the capture's cursor generation handled
  std::uint64_t sent_shape_generation = 0;  // 0: none sent
  bool retry = false;                       // the send queue was full: go again next round
};

// The images' identity: SipHash-1-3 with a zero key over the width, height
// and hot spot as 16-bit values, the length of the RGBA bytes as a 64-bit
// value and the bytes, all little-endian. Equal hashes are taken for the
// same image; the hash never leaves the host.
[[nodiscard]] std::uint64_t cursor_image_hash(const capture::CursorImage& image);

}  // namespace quillet::pipeline
