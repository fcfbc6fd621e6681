/*
 * Keeps track of which connections a session can send on and runs the task that copies
 * Control-lane frames to the direct one. Frames enter a bounded queue through send_direct, and the
 * writer returned by install_direct takes them out. Replacing or clearing the connection drops the
 * sending end, which closes the queue and lets that writer finish its lane. Readers get connection
 * handles by value, so a handle may outlive its place in the slot.
 */
#include "quillet/link/paths/session_shared.hpp"

namespace quillet::link::paths {
namespace {

base::Awaitable<void> write_direct_lane(base::Receiver<crypto::SharedBytes> queue, quic::SendStream lane,
                                        base::Clock* clock) {
  while (auto frame = co_await queue.recv()) {
    auto written = co_await queue::session_link_write(lane, **frame, *clock);
    if (!written) {
      // The relay copy of every frame still goes: the direct path just stops
      // taking copies (send_direct sees the queue closed).
      queue.close();
      co_return;
    }
  }
  // Reached only when the queue has closed; after a failed write the lane is not finished.
  lane.finish();
}

}  // namespace

// Moves the members into the coroutine's own parameters, so the DirectWriter may be a temporary
// that is gone before the task ends. The clock is only pointed to and must outlive the task.
base::Awaitable<void> DirectWriter::run() && {
  return write_direct_lane(std::move(queue_), std::move(lane_), clock_);
}

std::optional<quic::Connection> Paths::direct() const {
  std::lock_guard lock(mutex_);
  return direct_;
}

std::optional<quic::Connection> Paths::direct_if_active() const {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  return direct_;
}

DirectWriter Paths::install_direct(quic::Connection connection, quic::SendStream control_lane) {
  auto [tx, rx] = base::channel<crypto::SharedBytes>(ex_, kDirectWriterQueue);
  std::optional<quic::Connection> old_direct;
  std::optional<base::Sender<crypto::SharedBytes>> old_writer;
  {
    std::lock_guard lock(mutex_);
    old_direct = std::exchange(direct_, std::move(connection));
    old_writer = std::exchange(writer_, std::move(tx));
    // Reset under the same lock as the exchange, so media never sees the new connection as active
    // on the strength of the old one.
    active_ = false;
  }
  // Dropped outside the lock: the old writer finishes its lane and ends.
  return DirectWriter(std::move(rx), std::move(control_lane), clock_);
}

void Paths::clear_direct() {
  // Declared before the lock so that they are destroyed after it is released; the old connection
  // and sender are then dropped outside the mutex.
  std::optional<quic::Connection> old_direct;
  std::optional<base::Sender<crypto::SharedBytes>> old_writer;
  std::lock_guard lock(mutex_);
  old_direct = std::exchange(direct_, std::nullopt);
  old_writer = std::exchange(writer_, std::nullopt);
  active_ = false;
}

void Paths::send_direct(crypto::SharedBytes frame) {
  std::lock_guard lock(mutex_);
  // The writer can be gone while the connection stays, namely after a failed write.
  if (!direct_ || !writer_) return;
  // Only a closed queue removes the writer; a full one just loses this frame.
  if (writer_->try_send(std::move(frame)) == base::TrySend::closed) writer_.reset();
}

void Paths::set_direct_active(bool on, bool announce, flow::FlowFeedback* feedback,
                              const std::function<void()>& request_keyframe) {
  {
    std::lock_guard lock(mutex_);
    active_ = on && direct_.has_value();
  }
  // Called without the lock, so neither callback can deadlock by using Paths. Both run even if
  // `on` had no effect for want of a connection.
  if (feedback) feedback->reset_history(announce);
  if (announce && request_keyframe) request_keyframe();
}

// `failures_` copies the executor before `paths_` moves it away, which relies on the order in
// which the members are declared.
SessionShared::SessionShared(base::Executor ex, quic::Connection relay, base::Clock& clock)
    : relay_(std::move(relay)), failures_(base::watch<std::uint64_t>(ex, 0).first), paths_(std::move(ex), clock) {}

std::shared_ptr<SessionShared> SessionShared::create(base::Executor ex, quic::Connection relay, base::Clock& clock) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<SessionShared>(new SessionShared(std::move(ex), std::move(relay), clock));
}

void SessionShared::add_direct_failure() {
  failures_.modify([](std::uint64_t& n) { ++n; });
}

base::WatchReceiver<std::uint64_t> SessionShared::watch_direct_failures(base::Executor ex) const {
  return failures_.subscribe(std::move(ex));
}

}  // namespace quillet::link::paths
