/*
 * Holds encoded frames between several pushers and one consumer. A message passes through push,
 * which collapses and splits Input, then admit, which encodes it before taking the lock and fills
 * the settings slot, merges it with the newest entry or appends it. When the queue is full, or
 * next_frame finds the oldest input too old, drop_input swaps the queued input for one
 * release-all. Both sides share their state under mutex_, and a change to entries_ must adjust
 * queued_bytes_ with it. The consumer calls next_frame until it gives Empty and only then awaits
 * woken.
 */
#include "quillet/link/controller/command_queue.hpp"

#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/base/log.hpp"

namespace quillet::link::controller {

namespace {

const base::log::Target kLog{"quillet_link::controller::queue"};

using proto::ControllerMsg;
using proto::InputEvent;

Problem lane_budget_exceeded() { return Problem::failed("controller message exceeds its lane budget"); }

// Adds in 64 bits, where two 32-bit values cannot overflow, then clamps: 2,000,000,000 twice gives
// 4,000,000,000, which becomes 2,147,483,647.
std::int32_t add_saturating(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

// Consecutive moves keep only the last; consecutive deltas are summed.
std::vector<InputEvent> collapse(std::vector<InputEvent> events) {
  std::vector<InputEvent> kept;
  kept.reserve(events.size());
  for (auto& e : events) {
    // Only the newest kept event is compared, so a key between two moves keeps both moves and
    // their order around the key.
    if (!kept.empty()) {
      auto& last = kept.back().value;
      if (std::holds_alternative<InputEvent::MouseMove>(e.value) &&
          std::holds_alternative<InputEvent::MouseMove>(last)) {
        last = e.value;
        continue;
      }
      const auto* d = std::get_if<InputEvent::MouseDelta>(&e.value);
      auto* into = std::get_if<InputEvent::MouseDelta>(&last);
      if (d && into) {
        into->dx = add_saturating(into->dx, d->dx);
        into->dy = add_saturating(into->dy, d->dy);
        continue;
      }
    }
    kept.push_back(std::move(e));
  }
  return kept;
}

// Counts the string of a Key or Text; other events count as 0 here and are covered by the flat
// kInputEventEstimate.
std::size_t string_length(const InputEvent& e) {
  if (const auto* k = std::get_if<InputEvent::Key>(&e.value)) return k->code.size();
  if (const auto* t = std::get_if<InputEvent::Text>(&e.value)) return t->text.size();
  return 0;
}

// UTF-8 continuation bytes have the bit form 10xxxxxx: 0xA9 matches, the lead byte 0xC3 does not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Pieces of at most kInputStringLimit bytes, each ending before a byte that
// starts a character. A run of continuation bytes as long as a piece is not
// UTF-8 at all; it is cut at the limit rather than looped on.
std::vector<std::string> cut_text(std::string_view text) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    std::size_t end = std::min(text.size(), kInputStringLimit);
    // Only a cut inside the text needs moving, and text[end] is then a valid index. In "a"
    // followed by two-byte characters, byte 65,344 is a continuation byte, so the first piece ends
    // at 65,343.
    if (end < text.size()) {
      std::size_t back = end;
      while (back > 0 && is_continuation(text[back])) --back;
      if (back > 0) end = back;
    }
    pieces.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return pieces;
}

struct Classified {
  CommandKind kind = CommandKind::Other;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint64_t t = 0;
};

// A lone move or delta gets a kind of its own, which is what lets admit merge it. An Input holding
// a move and a delta stays InputBatch and is never merged.
Classified classify(const ControllerMsg& msg) {
  const auto* input = std::get_if<ControllerMsg::Input>(&msg.value);
  if (!input) return {};
  Classified c{CommandKind::InputBatch, 0, 0, input->t};
  if (input->events.size() == 1) {
    const auto& v = input->events.front().value;
    if (std::holds_alternative<InputEvent::MouseMove>(v)) {
      c.kind = CommandKind::SingleMove;
    } else if (const auto* d = std::get_if<InputEvent::MouseDelta>(&v)) {
      c.kind = CommandKind::SingleDelta;
      c.dx = d->dx;
      c.dy = d->dy;
    }
  }
  return c;
}

bool is_input(CommandKind k) { return k != CommandKind::Other; }

}  // namespace

// Hands back the encoded bytes rather than a yes or no, so admit checks and encodes in one step.
std::expected<Bytes, Problem> check_message_budget(const ControllerMsg& msg) {
  // A Bulk-lane message never fits this lane: no need to encode it first.
  if (msg.lane() != proto::LaneKind::control()) return std::unexpected(lane_budget_exceeded());
  Bytes frame = msg.encode_frame();
  if (frame.size() > kControlFrameLimit) return std::unexpected(lane_budget_exceeded());
  return frame;
}

std::expected<std::size_t, Problem> check_input_budget(const InputEvent& event) {
  const std::size_t length = string_length(event);
  if (length > kInputStringLimit) return std::unexpected(Problem::failed("input event exceeds the control lane budget"));
  // A string at its limit gives 64 + 65,344 = 65,408, exactly kInputBatchEstimate, so an accepted
  // event fits into an empty batch.
  return kInputEventEstimate + length;
}

std::shared_ptr<CommandQueue> CommandQueue::create(base::Executor ex, base::Clock& clock) {
  return std::shared_ptr<CommandQueue>(new CommandQueue(std::move(ex), clock));
}

std::expected<void, Problem> CommandQueue::push(ControllerMsg msg) {
  auto* input = std::get_if<ControllerMsg::Input>(&msg.value);
  if (!input) return admit(msg);

  const std::uint64_t t = input->t;
  std::vector<InputEvent> events = collapse(std::move(input->events));
  // An Input without events succeeds and queues nothing; closed_ is not consulted.
  if (events.empty()) return {};
  std::size_t total = 0;
  for (const auto& e : events) total += kInputEventEstimate + string_length(e);
  // A total within the batch estimate also keeps each string within kInputStringLimit, so the
  // per-event check can be skipped here.
  if (total <= kInputBatchEstimate) return admit(ControllerMsg{ControllerMsg::Input{t, std::move(events)}});

  std::vector<InputEvent> batch;
  std::size_t accumulated = 0;
  auto place = [&](InputEvent event) -> std::expected<void, Problem> {
    auto estimate = check_input_budget(event);
    if (!estimate) return std::unexpected(estimate.error());
    // No single estimate exceeds the limit, so this is reached only with something in the batch
    // and never admits an empty one. The exchange leaves the batch empty for the next events.
    if (accumulated + *estimate > kInputBatchEstimate) {
      auto admitted = admit(ControllerMsg{ControllerMsg::Input{t, std::exchange(batch, {})}});
      if (!admitted) return admitted;
      accumulated = 0;
    }
    accumulated += *estimate;
    batch.push_back(std::move(event));
    return {};
  };
  for (auto& e : events) {
    std::expected<void, Problem> placed;
    const auto* text = std::get_if<InputEvent::Text>(&e.value);
    // Text can be cut into several events, but a key name cannot: an overlong one goes to place
    // whole and is refused there.
    if (text && text->text.size() > kInputStringLimit) {
      for (auto& piece : cut_text(text->text)) {
        placed = place(InputEvent{InputEvent::Text{std::move(piece)}});
        if (!placed) break;
      }
    } else {
      placed = place(std::move(e));
    }
    if (!placed) return placed;
  }
  if (!batch.empty()) return admit(ControllerMsg{ControllerMsg::Input{t, std::move(batch)}});
  return {};
}

std::expected<void, Problem> CommandQueue::admit(const ControllerMsg& msg) {
  const Classified c = classify(msg);
  // Encoding before the lock keeps that work from blocking other tasks, and a message over the
  // budget fails without touching the queue.
  auto encoded = check_message_budget(msg);
  if (!encoded) return std::unexpected(encoded.error());

  std::size_t dropped = 0;
  bool shed = false;
  std::expected<void, Problem> result;
  {
    std::optional<Bytes> replaced;  // freed outside the lock
    // Declared after `replaced`, so it is destroyed first and the old settings frame is freed with
    // the mutex already released.
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(Problem::of(Problem::Kind::SessionEnded));
    if (std::holds_alternative<ControllerMsg::Settings>(msg.value)) {
      replaced = std::exchange(settings_slot_, std::move(*encoded));
    } else {
      QueuedCommand entry{clock_.now(), c.dx, c.dy, c.t, c.kind, std::move(*encoded)};
      const bool single = c.kind == CommandKind::SingleMove || c.kind == CommandKind::SingleDelta;
      // Only the newest entry is a candidate, so merging never moves input across another message.
      // The old entry leaves before the full test: a move onto a move in a queue of 128 sees 127
      // and sheds nothing. A merged move takes the new time and `t`.
      if (single && !entries_.empty() && entries_.back().kind == c.kind) {
        QueuedCommand removed = std::move(entries_.back());
        entries_.pop_back();
        queued_bytes_ -= removed.frame.size();
        if (c.kind == CommandKind::SingleDelta) {
          // The sum keeps the waiting delta's age, so a stream of deltas on
          // a stalled link still goes stale.
          entry.dx = add_saturating(removed.dx, c.dx);
          entry.dy = add_saturating(removed.dy, c.dy);
          entry.enqueued_at = removed.enqueued_at;
          entry.t = removed.t;
          auto merged = check_message_budget(
              ControllerMsg{ControllerMsg::Input{removed.t, {InputEvent{InputEvent::MouseDelta{entry.dx, entry.dy}}}}});
          if (!merged) return std::unexpected(merged.error());
          entry.frame = std::move(*merged);
        }
      }
      if (full(entry.frame.size())) {
        shed = true;
        dropped = drop_input();
        // Shedding may not make room: 127 other messages and one input become 127 and a
        // release-all, still 128. The queue then closes for good.
        if (full(entry.frame.size())) {
          overflowed_ = true;
          clear_locked();
          result = std::unexpected(Problem::failed("controller command queue overflow"));
        }
      }
      if (result) {
        queued_bytes_ += entry.frame.size();
        entries_.push_back(std::move(entry));
      }
    }
  }
  if (shed) {
    QLOG_WARN_F(kLog, (base::log::Fields{base::log::field("dropped", dropped)}),
                "controller command queue full, dropped the queued input");
  }
  wake();
  return result;
}

// An empty queue is never full, whatever the frame's length.
bool CommandQueue::full(std::size_t length) const {
  return entries_.size() >= kCommandQueueEntries ||
         (!entries_.empty() && queued_bytes_ + length > kCommandQueueBytes);
}

std::size_t CommandQueue::drop_input() {
  const std::size_t before = entries_.size();
  std::erase_if(entries_, [&](const QueuedCommand& e) {
    if (!is_input(e.kind)) return false;
    queued_bytes_ -= e.frame.size();
    return true;
  });
  const std::size_t removed = before - entries_.size();
  if (removed == 0) return 0;
  // The host lets go of keys and buttons whose release may have been dropped.
  auto frame = check_message_budget(ControllerMsg{
      ControllerMsg::Input{base::process_micros(clock_), {InputEvent{InputEvent::ReleaseAll{}}}}});
  queued_bytes_ += frame->size();
  // The kind InputBatch makes the release-all count as input, so a later drop replaces it instead
  // of adding a second one, and no move or delta merges into it. Its fresh time keeps it from
  // being stale at once.
  entries_.push_front(QueuedCommand{clock_.now(), 0, 0, 0, CommandKind::InputBatch, std::move(*frame)});
  return removed;
}

NextFrame CommandQueue::next_frame() {
  std::optional<std::size_t> stale_dropped;
  NextFrame out{NextFrame::Empty{}};
  {
    std::lock_guard lock(mutex_);
    if (closed_) return {NextFrame::Closed{}};
    for (const auto& e : entries_) {
      if (!is_input(e.kind)) continue;
      // Times are taken under the lock and a merged delta keeps the older one, so the first input
      // is the oldest and the only one to test. If it is too old, newer input goes with it.
      // drop_input changes entries_ and invalidates the loop's iterator, so the break must follow
      // directly.
      if (clock_.now() - e.enqueued_at > kStaleInput) stale_dropped = drop_input();
      break;
    }
    // The slot is counted neither in entries_ nor in queued_bytes_, so taking it adjusts nothing.
    // A release-all queued just above then waits for the next call.
    if (settings_slot_) {
      out.value = std::move(*settings_slot_);
      settings_slot_.reset();
    } else if (!entries_.empty()) {
      queued_bytes_ -= entries_.front().frame.size();
      out.value = std::move(entries_.front().frame);
      entries_.pop_front();
    }
  }
  if (stale_dropped) {
    QLOG_WARN_F(kLog, (base::log::Fields{base::log::field("dropped", *stale_dropped)}),
                "dropped stale input queued for more than 2s");
  }
  return out;
}

base::Awaitable<void> CommandQueue::woken() { return base::wait_for(wake_); }

void CommandQueue::close() {
  {
    std::lock_guard lock(mutex_);
    clear_locked();
  }
  wake();
}

// Needs mutex_ held. Close and overflow both end here, and running it twice changes nothing.
void CommandQueue::clear_locked() {
  closed_ = true;
  entries_.clear();
  settings_slot_.reset();
  queued_bytes_ = 0;
}

// The result is ignored because one remembered wake-up is enough for several pushes: the consumer
// drains until Empty before it waits again.
void CommandQueue::wake() { wake_.try_send(boost::system::error_code{}); }

bool CommandQueue::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}
bool CommandQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
std::size_t CommandQueue::entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}
std::uint64_t CommandQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

std::function<void(proto::DirectOffer)> direct_msg_sender(std::shared_ptr<CommandQueue> queue) {
  // An offer refused after closing is lost without a report to the caller.
  return [queue = std::move(queue)](proto::DirectOffer offer) {
    (void)queue->push(ControllerMsg{ControllerMsg::Direct{std::move(offer)}});
  };
}

}  // namespace quillet::link::controller
