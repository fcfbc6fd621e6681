/*
 * Queues frames for a console page without blocking, within two limits: a number of frames and a
 * budget of units, about one per byte. Texts, messages, media and events all end in try_queue,
 * which takes the frame's cost from the budget and queues the frame together with the reservation
 * that returns it. Hitting either limit signals the overflow notifier, while a closed queue just
 * refuses. make_console_sink hands out the sink, the queue's receiving end and that notifier
 * together.
 */
#include "quillet/link/console/sink.hpp"

#include <algorithm>
#include <cstring>

namespace quillet::link::console {
namespace {

constexpr std::uint64_t kLargestReservation = 4'294'967'295;
constexpr std::size_t kMessageReserve = 128;

// Takes all the units or none: with 100 left, 60 leaves 40, and 120 is refused and leaves 100. A
// failed exchange reloads `left`, so the limit is tested again on each turn and the unsigned
// subtraction can't wrap.
bool try_take(BudgetReservation::Budget& b, std::uint64_t units) {
  std::uint64_t left = b.available.load(std::memory_order_relaxed);
  do {
    if (left < units) return false;
  } while (!b.available.compare_exchange_weak(left, left - units, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
  return true;
}

}  // namespace

struct ConsoleSink::Shared {
  Shared(base::Sender<QueuedFrame> s, std::shared_ptr<base::Notifier> o, ServerStateObserver obs)
      : queue(std::move(s)), overflow(std::move(o)), observer(std::move(obs)) {}

  base::Sender<QueuedFrame> queue;
  std::shared_ptr<base::Notifier> overflow;
  std::shared_ptr<BudgetReservation::Budget> budget = std::make_shared<BudgetReservation::Budget>();
  const ServerStateObserver observer;
  std::mutex state_mutex;
  ServerState last_state{ServerState::Kind::connecting, std::nullopt};  // guarded by state_mutex

  void raise() { overflow->try_send(boost::system::error_code{}); }
};

// An empty frame still costs 1, as does a frame that is neither text nor binary.
std::uint64_t OutgoingFrame::cost() const {
  std::uint64_t n = 1;
  if (kind == Kind::Text) n = text.size();
  if (kind == Kind::Binary) n = binary.size();
  return std::clamp<std::uint64_t>(n, 1, kLargestReservation);
}

// May run twice: the first call clears both fields, so the units go back just once.
void BudgetReservation::release() {
  if (budget_ && units_ > 0) budget_->available.fetch_add(units_, std::memory_order_acq_rel);
  units_ = 0;
  budget_.reset();
}

bool ConsoleSink::try_queue(OutgoingFrame frame) {
  Shared& s = *shared_;
  // Worked out before the frame is moved into the queue entry.
  const std::uint64_t cost = frame.cost();
  if (!try_take(*s.budget, cost)) {
    s.raise();
    return false;
  }
  // A refused frame goes with its reservation, which gives the units back.
  switch (s.queue.try_send(QueuedFrame{std::move(frame), BudgetReservation(s.budget, cost)})) {
    case base::TrySend::sent: return true;
    case base::TrySend::full: s.raise(); return false;
    case base::TrySend::closed: return false;
  }
  return false;
}

bool ConsoleSink::send_text(std::string text) { return try_queue(OutgoingFrame::of_text(std::move(text))); }

bool ConsoleSink::send(const ConsoleMessage& m) {
  std::string text;
  text.reserve(kMessageReserve);
  if (!write_console_message(text, m)) return false;
  return send_text(std::move(text));
}

bool ConsoleSink::reply(std::optional<std::uint32_t> id, ReplyResult result) {
  if (!id) return false;
  return send(ConsoleMessage{ConsoleMessage::Reply{*id, std::move(result)}});
}

bool ConsoleSink::host_online(std::uint32_t code) { return send(ConsoleMessage{ConsoleMessage::HostOnline{code}}); }

void ConsoleSink::set_server_state(const ServerState& state) {
  Shared& s = *shared_;
  if (s.observer) s.observer(state);
  // The observer above hears of repeated states too and runs without the lock. The lock is held
  // across the send, so that concurrent callers queue their states in the same order as they store
  // them.
  std::lock_guard lock(s.state_mutex);
  if (relay::same_server_state(s.last_state, state)) return;
  (void)send(ConsoleMessage{ConsoleMessage::Server{state}});
  s.last_state = state;
}

std::uint64_t ConsoleSink::budget_available() const {
  return shared_->budget->available.load(std::memory_order_acquire);
}

ConsoleSinkParts make_console_sink(base::Executor ex, ServerStateObserver observer) {
  auto [sender, receiver] = base::channel<QueuedFrame>(ex, kSinkQueueFrames);
  auto overflow = std::make_shared<base::Notifier>(ex);
  auto shared = std::make_shared<ConsoleSink::Shared>(std::move(sender), overflow, std::move(observer));
  return ConsoleSinkParts{ConsoleSink(std::move(shared)), std::move(receiver), std::move(overflow)};
}

bool SinkChannel::send_media(Bytes packet) {
  const std::size_t n = packet.size();
  packet.resize(n + 4);
  // The packet grows by 4 bytes and shifts up in place to make room for the channel number, low
  // byte first: AA BB on channel 1 becomes 01 00 00 00 AA BB. Source and target overlap, so memcpy
  // wouldn't do.
  std::memmove(packet.data() + 4, packet.data(), n);
  base::store_le<std::uint32_t>(packet.data(), ch_);
  return sink_.try_queue(OutgoingFrame::of_binary(std::move(packet)));
}

bool SinkChannel::send_event(SessionEvent event) {
  std::string text;
  text.reserve(kMessageReserve);
  if (!write_event_message(text, ch_, event)) return false;
  return sink_.send_text(std::move(text));
}

}  // namespace quillet::link::console
