/*
 * Pairs requests sent over the clipboard pipe with the replies that come back, by request number.
 * start_request() numbers a message, files a one-answer slot under that number in pending_ and
 * queues the message; complete() moves a reply into its slot, which wakes the ClipPending waiting
 * on it. A slot that is dropped without an answer ends its wait, and forget() and clear() cancel
 * requests that way. pending_ and cleared_ are shared between threads under pending_mutex_.
 */
#include "quillet/app/clipboard/clip_channel.hpp"

#include "quillet/base/log.hpp"

namespace quillet::clipboard {
namespace {

const base::log::Target kPipeLog{"quillet_app::clipboard::pipe"};

base::Error request_failure(ClipRequestFailure why) {
  switch (why) {
    case ClipRequestFailure::closed: return base::Error::typed(why, "the clipboard pipe is closed");
    case ClipRequestFailure::timed_out: return base::Error::typed(why, "no answer on the clipboard pipe in time");
    case ClipRequestFailure::ended: break;
  }
  return base::Error::typed(why, "the clipboard pipe's connection ended");
}

}  // namespace

// The channel lives in a shared_ptr from the start because start_request() calls
// shared_from_this(). The caller takes the receiver and drains what send() queues.
std::pair<std::shared_ptr<ClipChannel>, base::Receiver<ClipItem>> ClipChannel::create(base::Executor ex,
                                                                                      base::Clock& clock) {
  auto [sender, receiver] = base::unbounded_channel<ClipItem>(std::move(ex));
  std::shared_ptr<ClipChannel> channel(new ClipChannel(std::move(sender), clock));
  return {std::move(channel), std::move(receiver)};
}

bool ClipChannel::send(Msg msg, Bytes payload) {
  return queue_.try_send(ClipItem{std::move(msg), std::move(payload)}) == base::TrySend::sent;
}

ClipPending::~ClipPending() {
  if (channel_) channel_->forget(req_);
}

// Drops the slot, so a wait() in progress returns with `ended` unless the answer is already in.
void ClipPending::give_up() {
  if (channel_) channel_->forget(req_);
}

base::Result<ClipItem> ClipPending::wait(base::Duration wait) {
  base::Clock& clock = channel_->clock();
  const base::TimePoint now = clock.now();
  std::expected<ClipItem, base::RecvEnd> got;
  // Compared by subtraction, since now + wait could overflow: a wait of Duration::max() takes the
  // branch without a deadline.
  if (wait < base::TimePoint::max() - now) {
    got = answer_.recv_until(clock, now + wait);
  } else if (auto v = answer_.recv_blocking()) {
    got = std::move(*v);
  } else {
    got = std::unexpected(base::RecvEnd::ended);
  }
  if (!got) {
    return std::unexpected(request_failure(got.error() == base::RecvEnd::timed_out ? ClipRequestFailure::timed_out
                                                                                   : ClipRequestFailure::ended));
  }
  return std::move(*got);
}

base::Result<ClipPending> ClipChannel::start_request(Msg msg) {
  const std::uint64_t req = next_id();
  set_clip_req(msg, req);
  // The slot's ends are a plain thread's: its executor never runs.
  auto [slot, answer] = base::channel<ClipItem>(base::plain_thread_executor(), 1);
  {
    std::lock_guard lock(pending_mutex_);
    // Checked under the lock that guards the insert, so no slot can slip in after clear() has
    // emptied the map and wait for good.
    if (cleared_) return std::unexpected(request_failure(ClipRequestFailure::closed));
    pending_.insert_or_assign(req, std::move(slot));
  }
  // Built before the send, so that a failed send removes the slot through the destructor, and
  // after the lock is released, as that destructor locks the same mutex.
  ClipPending pending(shared_from_this(), req, std::move(answer));
  if (!send(std::move(msg))) return std::unexpected(request_failure(ClipRequestFailure::closed));
  return pending;
}

base::Result<ClipItem> ClipChannel::request(Msg msg, base::Duration wait) {
  base::Result<ClipPending> pending = start_request(std::move(msg));
  if (!pending) return std::unexpected(std::move(pending).error());
  return pending->wait(wait);
}

base::Result<ClipItem> ClipChannel::request(Msg msg, base::Duration wait, std::stop_token stop) {
  base::Result<ClipPending> pending = start_request(std::move(msg));
  if (!pending) return std::unexpected(std::move(pending).error());
  // If stop was already requested, this runs give_up() at once and the wait below ends. It is
  // destroyed before `pending`, so the reference stays valid.
  std::stop_callback on_stop(stop, [&p = *pending] { p.give_up(); });
  return pending->wait(wait);
}

void ClipChannel::forget(std::uint64_t req) {
  base::Sender<ClipItem> slot;  // let go after the lock
  std::lock_guard lock(pending_mutex_);
  const auto it = pending_.find(req);
  if (it == pending_.end()) return;
  slot = std::move(it->second);
  pending_.erase(it);
}

bool ClipChannel::complete(Msg msg, Bytes payload) {
  if (!is_clip_reply(msg)) return false;
  const std::uint64_t req = *clip_req(msg);
  std::lock_guard lock(pending_mutex_);
  const auto it = pending_.find(req);
  if (it == pending_.end()) return false;
  base::Sender<ClipItem> slot = std::move(it->second);
  // Erased with the first reply, so a second one with the same number returns false.
  pending_.erase(it);
  // Put in under the lock: a request giving up at this moment finds either
  // its slot still there or the answer in it, never half of each.
  return slot.try_send(ClipItem{std::move(msg), std::move(payload)}) == base::TrySend::sent;
}

void ClipChannel::clear() {
  std::map<std::uint64_t, base::Sender<ClipItem>> dropped;
  {
    std::lock_guard lock(pending_mutex_);
    // Stays set, so later requests fail with `closed`.
    cleared_ = true;
    dropped.swap(pending_);
  }
  // Dropping the slots ends every wait at once.
}

std::size_t ClipChannel::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

void log_clip_read_failure(const base::Error& e) { QLOG_DEBUG(kPipeLog, "clipboard pipe read failed: {:#}", e); }
void log_clip_write_failure(const base::Error& e) { QLOG_DEBUG(kPipeLog, "clipboard pipe write failed: {:#}", e); }

}  // namespace quillet::clipboard
