#include "quillet/link/flow/rate_control.hpp"

namespace quillet::link::flow {

RateControl::RateControl(base::Clock& clock) : clock_(clock), state_(clock.now()), changed_(clock) {}

template <class F>
decltype(auto) RateControl::change(F&& f) {
  // Declared before the lock, so it runs after the lock is released: woken
  // threads don't wait for the mutex the notifier still holds.
  struct WakeOnExit {
    base::ClockCondition& cv;
    ~WakeOnExit() { cv.notify_all(); }
  } wake_on_exit{changed_};
  std::lock_guard lock(mutex_);
  ++changes_;
  return std::forward<F>(f)(state_, clock_.now());
}

void RateControl::on_ack(Seq seq, std::uint64_t arrived_us) {
  change([&](RateState& s, base::TimePoint now) { s.on_ack(seq, arrived_us, now); });
}

bool RateControl::on_lost(Seq decoded) {
  return change([&](RateState& s, base::TimePoint now) { return s.on_lost(decoded, now); });
}

void RateControl::on_report(std::uint32_t frames, std::uint32_t stalled) {
  change([&](RateState& s, base::TimePoint now) { s.on_report(frames, stalled, now); });
}

void RateControl::reset_history(bool forget_in_flight) {
  change([&](RateState& s, base::TimePoint) { s.reset_history(forget_in_flight); });
}

void RateControl::configure(std::uint32_t bitrate, bool adaptive) {
  change([&](RateState& s, base::TimePoint) { s.configure(bitrate, adaptive); });
}

void RateControl::forget_frame(Seq seq) {
  change([&](RateState& s, base::TimePoint) { s.forget_frame(seq); });
}

void RateControl::wake() {
  change([](RateState&, base::TimePoint) {});
}

std::uint32_t RateControl::current() const {
  std::lock_guard lock(mutex_);
  return state_.current();
}

bool RateControl::is_recovering() const {
  std::lock_guard lock(mutex_);
  return state_.is_recovering();
}

ReferencePlan RateControl::plan_references(std::uint8_t slot_count) {
  std::lock_guard lock(mutex_);
  return state_.plan_references(slot_count, clock_.now());
}

bool RateControl::fits(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  return state_.fits(bytes);
}

bool RateControl::wait_for_room(std::uint64_t bytes, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (state_.fits(bytes)) return true;
    if (stop.load()) return false;
    // A change may have freed room; without one, look again after a while
    // anyway, so that a missed wake-up costs at most one round.
    const std::uint32_t seen = changes_;
    changed_.wait_until(lock, clock_.now() + kRoomRecheck, [&] { return changes_ != seen || stop.load(); });
  }
}

std::uint32_t RateControl::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

RateState RateControl::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace quillet::link::flow
