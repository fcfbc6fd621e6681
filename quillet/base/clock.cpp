#include "quillet/base/clock.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace quillet::base {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  Awaitable<void> sleep_until(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

Awaitable<void> wait_for(Notifier& n) {
  auto [ec] = co_await n.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::error::channel_cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (ec) throw boost::system::system_error(ec);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

struct ManualClock::Sleeper {
  Sleeper(TimePoint d, Executor ex) : deadline(d), wake(ex, 1) {}
  TimePoint deadline;
  Notifier wake;  // never moved: asio 1.81 can't move this channel kind
};

ManualClock::ManualClock(TimePoint start, SystemTime system_start)
    : now_(start), system_now_(system_start) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_now_;
}

Awaitable<void> ManualClock::sleep_until(TimePoint deadline) {
  auto sleeper = std::make_shared<Sleeper>(deadline, co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (deadline <= now_) co_return;
    sleepers_.push_back(sleeper);
  }
  struct Leave {
    ManualClock* clock;
    std::shared_ptr<Sleeper> sleeper;
    ~Leave() {
      std::lock_guard lock(clock->mutex_);
      std::erase(clock->sleepers_, sleeper);
    }
  } leave{this, sleeper};
  co_await wait_for(sleeper->wake);
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    system_now_ += std::chrono::duration_cast<SystemTime::duration>(d);
    auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                       [&](const auto& s) { return s->deadline > now_; });
    due.assign(split, sleepers_.end());
    sleepers_.erase(split, sleepers_.end());
  }
  // Earliest deadline first, as real time would have woken them.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  for (auto& s : due) s->wake.try_send(boost::system::error_code{});
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

}  // namespace quillet::base
