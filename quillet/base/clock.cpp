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

 protected:
  std::cv_status wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) override {
    return cv.wait_until(lock, deadline);
  }
};

// Releases and retakes a thread's own lock and the manual clock's together,
// so that the clock can't wake the thread between its registering and its
// waiting (the notification would be lost).
struct BothLocks {
  std::unique_lock<std::mutex>& own;
  std::unique_lock<std::mutex>& clock;
  void lock() {
    own.lock();
    clock.lock();
  }
  void unlock() {
    clock.unlock();
    own.unlock();
  }
};

// Taken when the program starts, before any clock is read.
const TimePoint kProcessStart = std::chrono::steady_clock::now();

}  // namespace

TimePoint Clock::origin() const { return kProcessStart; }

std::uint64_t process_micros(const Clock& clock) {
  const auto since = clock.now() - clock.origin();
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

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

void Clock::sleep_thread_until(TimePoint deadline) {
  std::mutex mutex;
  ClockCondition never_notified(*this);
  std::unique_lock lock(mutex);
  while (never_notified.wait_until(lock, deadline) == std::cv_status::no_timeout) {
  }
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

struct ManualClock::ThreadSleeper {
  std::uint64_t id;  // the address may be reused by the same thread's next wait
  TimePoint deadline;
  std::condition_variable_any* cv;
  bool released = false;  // by `advance`, its deadline having passed
};

ManualClock::ManualClock(TimePoint start, SystemTime system_start)
    : origin_(start), now_(start), system_now_(system_start) {}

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

std::cv_status ManualClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                                       TimePoint deadline) {
  std::unique_lock clock_lock(mutex_);
  // A deadline already passed returns at once, unless `advance` is still
  // releasing threads due before it: then it waits for its turn.
  if (deadline <= now_ &&
      std::ranges::none_of(thread_sleepers_, [&](const ThreadSleeper* s) { return s->deadline <= deadline; })) {
    return std::cv_status::timeout;
  }
  ThreadSleeper self{next_thread_sleeper_++, deadline, &cv};
  thread_sleepers_.push_back(&self);
  BothLocks both{lock, clock_lock};
  // A thread whose deadline has passed waits for its turn: `advance` releases
  // due threads one by one, and the notification meant for another waiter on
  // the same condition must not let it run ahead.
  do {
    cv.wait(both);
  } while (!self.released && deadline <= now_);
  std::erase(thread_sleepers_, &self);
  thread_left_.notify_all();
  return self.released ? std::cv_status::timeout : std::cv_status::no_timeout;
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::unique_lock lock(mutex_);
    now_ += d;
    system_now_ += std::chrono::duration_cast<SystemTime::duration>(d);
    auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                       [&](const auto& s) { return s->deadline > now_; });
    due.assign(split, sleepers_.end());
    sleepers_.erase(split, sleepers_.end());
    wake_threads(lock);
  }
  // Earliest deadline first, as real time would have woken them.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  for (auto& s : due) s->wake.try_send(boost::system::error_code{});
}

void ManualClock::wake_threads(std::unique_lock<std::mutex>& lock) {
  auto by_deadline = [](const ThreadSleeper* a, const ThreadSleeper* b) { return a->deadline < b->deadline; };
  for (;;) {
    auto next = std::ranges::min_element(thread_sleepers_, by_deadline);
    if (next == thread_sleepers_.end() || (*next)->deadline > now_) return;
    // The sleeper stays registered, and so alive, until it has woken.
    const std::uint64_t id = (*next)->id;
    (*next)->released = true;
    (*next)->cv->notify_all();
    thread_left_.wait(lock, [&] {
      return std::ranges::none_of(thread_sleepers_, [&](const ThreadSleeper* s) { return s->id == id; });
    });
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size() + thread_sleepers_.size();
}

std::optional<TimePoint> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  std::optional<TimePoint> next;
  const auto consider = [&](TimePoint d) {
    if (!next || d < *next) next = d;
  };
  for (const auto& s : sleepers_) consider(s->deadline);
  for (const ThreadSleeper* s : thread_sleepers_) consider(s->deadline);
  return next;
}

}  // namespace quillet::base
