// A controller session's input thread, "quillet-inject": it turns the
// controller's input batches, event by event and in order, into records for
// the process's injector, and keeps what the controller holds down so that
// it can be released. The session's handle on it never waits: the thread's
// backlog is bounded by weight instead, and a session that overruns it has
// its held keys released and its input dropped until the thread caught up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quillet/app/host/input/injector.hpp"
#include "quillet/app/host/input/input_records.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/error.hpp"
#include "quillet/proto/host_msg.hpp"
#include "quillet/proto/input_event.hpp"

namespace quillet::input {

// The most input weight a session may have queued: 4 MiB.
inline constexpr std::uint64_t kMaxQueuedInput = 4'194'304;
// Longer text is typed in pieces of this many characters, each its own list.
inline constexpr std::size_t kTextPiece = 512;

struct InputShared {
  std::atomic<std::uint64_t> queued{0};  // weight accepted and not yet worked through
  std::atomic<bool> stopped{false};      // the session has let go
};

struct InjectionBatch {
  std::vector<proto::InputEvent> events;
  std::vector<proto::DisplayInfo> displays;  // the view's, by stream; never empty
  std::uint64_t weight = 0;
};
struct ReleaseHeld {};
using InputMessage = std::variant<InjectionBatch, ReleaseHeld>;

// 32 per event, plus a key's code and a text's bytes.
[[nodiscard]] std::uint64_t input_weight(const std::vector<proto::InputEvent>& events);

// The session's end. States: accepting ⇄ dropping (over the backlog until it
// is worked down to 0), and gone once the thread has ended.
class InputSender {
 public:
  InputSender(std::uint64_t session_id, base::Sender<InputMessage> channel, std::shared_ptr<InputShared> shared);

  void send_input(std::vector<proto::InputEvent> events, std::vector<proto::DisplayInfo> displays);
  void queue_input(InputMessage message);
  // The thread releases what is held and ends.
  void stop();

  [[nodiscard]] bool dropping() const { return dropping_; }
  [[nodiscard]] const InputShared& shared() const { return *shared_; }

 private:
  std::uint64_t session_id_;
  std::optional<base::Sender<InputMessage>> channel_;  // none once gone
  std::shared_ptr<InputShared> shared_;
  bool dropping_ = false;
};

struct InputThreadParts {
  RecordSink* injector = nullptr;  // the process's, which outlives every thread
  // Made on the thread: where absolute moves are mapped.
  std::function<std::unique_ptr<VirtualScreen>()> screen;
  ThreadSpawner spawn = spawn_detached;
};

// Starts the session's "quillet-inject"; the system refusing a thread is the
// error.
[[nodiscard]] base::Result<std::unique_ptr<InputSender>> start_input_thread(std::uint64_t session_id,
                                                                            InputThreadParts parts);

// The thread's body.
void run_input_thread(base::Receiver<InputMessage> messages, std::shared_ptr<InputShared> shared,
                      RecordSink& injector, VirtualScreen& screen);

}  // namespace quillet::input
