#include "quillet/platform/linux/pulse/poll_loop.hpp"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

using quillet::platform::pulse::PollLoop;
using Steady = std::chrono::steady_clock;

// The events are freed only by the sweep after a turn, so that a callback
// may free any event, its own included, while the turn still holds it.
struct pa_io_event {
  PollLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t callback;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_time_event {
  PollLoop* loop;
  bool enabled;
  Steady::time_point due;
  pa_time_event_cb_t callback;
  void* userdata;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_defer_event {
  PollLoop* loop;
  bool enabled;
  pa_defer_event_cb_t callback;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

namespace quillet::platform::pulse {
namespace {

// The library gives times on the wall clock (it keeps its own monotonic
// form only for its own loop); timers here run on the monotonic clock, so
// that a change of the wall clock doesn't stall them.
Steady::time_point due_of(const timeval* tv) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const auto delta = std::chrono::seconds(tv->tv_sec - now.tv_sec) + std::chrono::microseconds(tv->tv_usec - now.tv_usec);
  return Steady::now() + delta;
}

timeval wall_of(Steady::time_point due) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(due - Steady::now()).count() +
                      static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_usec;
  return timeval{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
}

short poll_events_of(pa_io_event_flags_t f) {
  short events = 0;
  if ((f & PA_IO_EVENT_INPUT) != 0) events |= POLLIN;
  if ((f & PA_IO_EVENT_OUTPUT) != 0) events |= POLLOUT;
  if ((f & PA_IO_EVENT_HANGUP) != 0) events |= POLLHUP;
  if ((f & PA_IO_EVENT_ERROR) != 0) events |= POLLERR;
  return events;
}

pa_io_event_flags_t flags_of(short revents) {
  int f = PA_IO_EVENT_NULL;
  if ((revents & POLLIN) != 0) f |= PA_IO_EVENT_INPUT;
  if ((revents & POLLOUT) != 0) f |= PA_IO_EVENT_OUTPUT;
  if ((revents & POLLHUP) != 0) f |= PA_IO_EVENT_HANGUP;
  if ((revents & (POLLERR | POLLNVAL)) != 0) f |= PA_IO_EVENT_ERROR;
  return static_cast<pa_io_event_flags_t>(f);
}

PollLoop& loop_of(pa_mainloop_api* a) { return *static_cast<PollLoop*>(a->userdata); }

// A new event in `live`, made of a spare one when there is one: the library
// makes and frees events by the hundred a second (one for each request's
// time-out, for one), which would otherwise each be an allocation.
template <class Event>
Event* add_event(std::vector<std::unique_ptr<Event>>& live, std::vector<std::unique_ptr<Event>>& spare, Event value,
                 bool sweeping) {
  // During a sweep the spares are still being told that they go.
  if (spare.empty() || sweeping) {
    live.push_back(std::make_unique<Event>(value));
  } else {
    *spare.back() = value;
    live.push_back(std::move(spare.back()));
    spare.pop_back();
  }
  return live.back().get();
}

}  // namespace

// The table's entries, with the loop's private parts at hand.
struct PollLoop::Calls {
  static pa_io_event* io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                             void* userdata) {
    auto& loop = loop_of(a);
    return add_event(loop.ios_, loop.spare_ios_, pa_io_event{&loop, fd, events, cb, userdata}, loop.sweeping_);
  }
  static void io_enable(pa_io_event* e, pa_io_event_flags_t events) { e->events = events; }
  static void io_free(pa_io_event* e) {
    e->dead = true;
    e->loop->dead_ = true;
  }
  static void io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) { e->destroy = cb; }

  static pa_time_event* time_new(pa_mainloop_api* a, const timeval* tv, pa_time_event_cb_t cb, void* userdata) {
    auto& loop = loop_of(a);
    return add_event(loop.timers_, loop.spare_timers_,
                     pa_time_event{&loop, tv != nullptr, tv != nullptr ? due_of(tv) : Steady::time_point{}, cb, userdata},
                     loop.sweeping_);
  }
  static void time_restart(pa_time_event* e, const timeval* tv) {
    e->enabled = tv != nullptr;
    if (tv != nullptr) e->due = due_of(tv);
  }
  static void time_free(pa_time_event* e) {
    e->dead = true;
    e->loop->dead_ = true;
  }
  static void time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) { e->destroy = cb; }

  static pa_defer_event* defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata) {
    auto& loop = loop_of(a);
    return add_event(loop.deferred_, loop.spare_deferred_, pa_defer_event{&loop, true, cb, userdata},
                     loop.sweeping_);
  }
  static void defer_enable(pa_defer_event* e, int b) { e->enabled = b != 0; }
  static void defer_free(pa_defer_event* e) {
    e->dead = true;
    e->loop->dead_ = true;
  }
  static void defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) { e->destroy = cb; }

  // The loop never runs on its own, so there is nothing to leave.
  static void quit(pa_mainloop_api*, int) {}
};

PollLoop::PollLoop() {
  api_.userdata = this;
  api_.io_new = Calls::io_new;
  api_.io_enable = Calls::io_enable;
  api_.io_free = Calls::io_free;
  api_.io_set_destroy = Calls::io_set_destroy;
  api_.time_new = Calls::time_new;
  api_.time_restart = Calls::time_restart;
  api_.time_free = Calls::time_free;
  api_.time_set_destroy = Calls::time_set_destroy;
  api_.defer_new = Calls::defer_new;
  api_.defer_enable = Calls::defer_enable;
  api_.defer_free = Calls::defer_free;
  api_.defer_set_destroy = Calls::defer_set_destroy;
  api_.quit = Calls::quit;
}

PollLoop::~PollLoop() {
  // What the library still holds is told that it goes, as its own loop does.
  for (auto& e : ios_) e->dead = true;
  for (auto& e : timers_) e->dead = true;
  for (auto& e : deferred_) e->dead = true;
  dead_ = true;
  sweep();
}

int PollLoop::turn(std::chrono::microseconds limit) {
  ++depth_;
  int ran = run_deferred();
  auto timeout = std::max(limit, std::chrono::microseconds::zero());
  if (deferred_enabled()) {
    timeout = std::chrono::microseconds::zero();
  } else if (const auto next = next_timer(); next != Steady::time_point::max()) {
    const auto until = std::chrono::ceil<std::chrono::microseconds>(next - Steady::now());
    timeout = std::clamp(until, std::chrono::microseconds::zero(), timeout);
  }
  polled_.clear();
  polled_events_.clear();
  for (const auto& e : ios_) {
    if (e->dead || e->events == PA_IO_EVENT_NULL) continue;
    polled_.push_back(pollfd{e->fd, poll_events_of(e->events), 0});
    polled_events_.push_back(e.get());
  }
  int ready = 0;
  if (!polled_.empty() || timeout.count() > 0) {
    const timespec ts{static_cast<time_t>(timeout.count() / 1'000'000),
                      static_cast<long>(timeout.count() % 1'000'000) * 1000};
    ready = ppoll(polled_.data(), polled_.size(), &ts, nullptr);
    if (ready < 0 && errno != EINTR) {
      --depth_;
      return -1;
    }
  }
  for (std::size_t i = 0; ready > 0 && i < polled_.size(); ++i) {
    if (polled_[i].revents == 0) continue;
    pa_io_event* e = polled_events_[i];
    if (e->dead) continue;
    e->callback(&api_, e, e->fd, flags_of(polled_[i].revents), e->userdata);
    ++ran;
  }
  ran += run_timers();
  if (--depth_ == 0 && dead_) sweep();
  return ran;
}

bool PollLoop::drain() {
  for (int i = 0; i < 64; ++i) {
    const int ran = turn(std::chrono::microseconds::zero());
    if (ran < 0) return false;
    if (ran == 0) break;
  }
  return true;
}

void PollLoop::flush() {
  ++depth_;
  run_deferred();
  if (--depth_ == 0 && dead_) sweep();
}

int PollLoop::run_deferred() {
  int ran = 0;
  // Work queued by a callback here waits for the next turn, as it would
  // in the library's own loop.
  for (std::size_t i = 0, n = deferred_.size(); i < n; ++i) {
    pa_defer_event* e = deferred_[i].get();
    if (e->dead || !e->enabled) continue;
    e->callback(&api_, e, e->userdata);
    ++ran;
  }
  return ran;
}

int PollLoop::run_timers() {
  int ran = 0;
  const auto now = Steady::now();
  for (std::size_t i = 0, n = timers_.size(); i < n; ++i) {
    pa_time_event* e = timers_[i].get();
    if (e->dead || !e->enabled || e->due > now) continue;
    // A timer fires once; its callback may set it again.
    e->enabled = false;
    const timeval tv = wall_of(e->due);
    e->callback(&api_, e, &tv, e->userdata);
    ++ran;
  }
  return ran;
}

Steady::time_point PollLoop::next_timer() const {
  auto next = Steady::time_point::max();
  for (const auto& e : timers_) {
    if (!e->dead && e->enabled) next = std::min(next, e->due);
  }
  return next;
}

bool PollLoop::deferred_enabled() const {
  return std::any_of(deferred_.begin(), deferred_.end(), [](const auto& e) { return !e->dead && e->enabled; });
}

void PollLoop::sweep() {
  // A destroy callback may free further events: sweep until none is left.
  sweeping_ = true;
  while (dead_) {
    dead_ = false;
    const auto take = [this](auto& live, auto& spare) {
      // In order, and without the buffer a stable partition would allocate.
      const std::size_t first_spare = spare.size();
      std::size_t kept = 0;
      for (auto& e : live) {
        if (e->dead) {
          spare.push_back(std::move(e));
        } else {
          live[kept++] = std::move(e);
        }
      }
      live.resize(kept);
      for (std::size_t i = first_spare; i < spare.size(); ++i) {
        if (spare[i]->destroy != nullptr) spare[i]->destroy(&api_, spare[i].get(), spare[i]->userdata);
      }
    };
    take(ios_, spare_ios_);
    take(timers_, spare_timers_);
    take(deferred_, spare_deferred_);
  }
  sweeping_ = false;
}

}  // namespace quillet::platform::pulse
