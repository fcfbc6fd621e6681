// A main loop for the sound server's client library that runs only when its
// one thread turns it. The library's own loop wakes itself through a pipe
// whenever a source changes (twice for every message read, once for every
// message queued) so that another thread may turn it; a loop that lives on
// one thread never needs that, and the sound threads turn theirs tens of
// times a second.
#pragma once

#include <poll.h>
#include <pulse/mainloop-api.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace quillet::platform::pulse {

class PollLoop {
 public:
  PollLoop();
  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // What the library's context is made with.
  [[nodiscard]] pa_mainloop_api* api() { return &api_; }

  // One turn: queued work, then a wait of at most `limit` for a socket or
  // the next timer, then what that made ready. The number of callbacks run;
  // negative when the wait itself failed.
  int turn(std::chrono::microseconds limit);
  // Turns without waiting until nothing more is ready (a bounded number of
  // times, so that a server that never stops talking can't hold the
  // thread). False when a turn failed.
  bool drain();
  // Runs only the queued work, without looking at the sockets: what the
  // library queued to send goes out.
  void flush();
  // Turns until `done()`, at most `wait` long; false when time ran out or a
  // turn failed.
  template <class Done>
  bool run_until(Done done, std::chrono::steady_clock::duration wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || turn(left) < 0) return false;
    }
    return true;
  }

 private:
  int run_deferred();
  int run_timers();
  void sweep();
  [[nodiscard]] std::chrono::steady_clock::time_point next_timer() const;
  [[nodiscard]] bool deferred_enabled() const;

  friend struct ::pa_io_event;
  friend struct ::pa_time_event;
  friend struct ::pa_defer_event;
  struct Calls;

  pa_mainloop_api api_{};
  // The library only declares its event types: each loop defines them.
  std::vector<std::unique_ptr<pa_io_event>> ios_;
  std::vector<std::unique_ptr<pa_time_event>> timers_;
  std::vector<std::unique_ptr<pa_defer_event>> deferred_;
  // Freed events, kept for the next ones.
  std::vector<std::unique_ptr<pa_io_event>> spare_ios_;
  std::vector<std::unique_ptr<pa_time_event>> spare_timers_;
  std::vector<std::unique_ptr<pa_defer_event>> spare_deferred_;
  std::vector<pollfd> polled_;  // this turn's, kept to spare an allocation a turn
  std::vector<pa_io_event*> polled_events_;
  bool dead_ = false;  // some event was freed and awaits the sweep
  bool sweeping_ = false;
  int depth_ = 0;      // turns under way: the sweep waits for the outermost
};

}  // namespace quillet::platform::pulse
