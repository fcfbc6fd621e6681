/*
 * Arms one deadline by numbering the waits: set() and cancel() raise a shared counter, and a wait
 * that ends runs the callback only if the number it captured is still the current one. Waits hold
 * the shared state, not the Alarm, so one may end after the Alarm is destroyed.
 */
#include "quillet/link/quic/alarm.hpp"

#include <boost/asio/post.hpp>

namespace quillet::link::quic::detail {

Alarm::Alarm(const Strand& strand, base::Clock& clock) : strand_(strand), clock_(clock) {
  if (&clock == &base::system_clock()) timer_.emplace(strand);
}

void Alarm::set(base::TimePoint at) {
  const std::uint64_t generation = ++shared_->generation;
  if (timer_) {
    timer_->expires_at(at);
    timer_->async_wait([shared = shared_, generation](boost::system::error_code ec) {
      if (!ec && shared->generation == generation) shared->fire();
    });
    return;
  }
  auto sleep = [&clock = clock_, at, strand = strand_, shared = shared_, generation]() -> base::Awaitable<void> {
    co_await clock.sleep_until(at);
    // The sleeping clock decides where the task resumes, so the check and the callback are posted
    // to the strand.
    boost::asio::post(strand, [shared, generation] {
      if (shared->generation == generation) shared->fire();
    });
  };
  sleeper_ = base::spawn(strand_, std::move(sleep), "quic alarm");
}

void Alarm::cancel() {
  ++shared_->generation;
  if (timer_) timer_->cancel();
  sleeper_ = base::TaskHandle{};
}

}  // namespace quillet::link::quic::detail
