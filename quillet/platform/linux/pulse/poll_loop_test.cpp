// The loop as the client library drives it, through its table of calls.
#include "quillet/platform/linux/pulse/poll_loop.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillet::platform::pulse {
namespace {

using namespace std::chrono_literals;

// What the callbacks saw, in order.
struct Seen {
  // Callbacks and destroy callbacks append here, so one list shows their order across kinds of
  // events.
  std::vector<std::string> calls;
  // What the latest socket callback was given; only the first test records it.
  pa_io_event_flags_t flags = PA_IO_EVENT_NULL;
};

// Timers are set in wall-clock time, as the library does, and the loop converts it to its
// monotonic clock. A negative offset gives a time already past.
timeval wall_in(std::chrono::seconds from_now) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tv.tv_sec += from_now.count();
  return tv;
}

// Gives each test a pipe: the loop watches the read end, fds[0], and the test writes to fds[1].
// The loops are locals of the test bodies, so they are gone before TearDown closes the
// descriptors.
class PollLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds), 0); }
  void TearDown() override {
    close(fds[0]);
    close(fds[1]);
  }
  // The byte stays until someone reads it, and poll reports the read end as ready on every turn
  // until then.
  void make_readable() { ASSERT_EQ(write(fds[1], "x", 1), 1); }

  int fds[2]{};
  Seen seen;
};

TEST_F(PollLoopTest, ASocketIsReportedWhenReadyAndOnlyWhileItsEventsAreOn) {
  PollLoop loop;
  auto* api = loop.api();
  auto* io = api->io_new(
      api, fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t f, void* user) {
        auto& s = *static_cast<Seen*>(user);
        s.calls.emplace_back("io");
        s.flags = f;
      },
      &seen);
  EXPECT_EQ(loop.turn(0us), 0);  // nothing to read: no call, and no wait
  make_readable();
  EXPECT_EQ(loop.turn(0us), 1);
  EXPECT_EQ(seen.flags, PA_IO_EVENT_INPUT);
  // With no events on, the turn leaves the descriptor out of its poll, so the unread byte causes
  // no call.
  api->io_enable(io, PA_IO_EVENT_NULL);
  EXPECT_EQ(loop.turn(0us), 0);
  api->io_enable(io, PA_IO_EVENT_INPUT);
  EXPECT_TRUE(loop.drain());  // still readable: drain stops after its bounded number of turns
  // One call from the single turn and 64 from drain, whose every turn ran one callback because the
  // byte is never read. Reaching that bound still counts as success.
  EXPECT_EQ(seen.calls.size(), 1U + 64U);
}

TEST_F(PollLoopTest, ATimerFiresOnceWhenDueAndAgainWhenItsCallbackSetsItAgain) {
  PollLoop loop;
  auto* api = loop.api();
  struct Timers {
    Seen* seen;
    // The first call sees 1 and sets the timer again, the second sees 0 and doesn't: two firings
    // in all.
    int again = 1;
  } timers{&seen};
  const timeval past = wall_in(-1s);
  api->time_new(
      api, &past,
      [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* user) {
        auto& t = *static_cast<Timers*>(user);
        t.seen->calls.emplace_back("due");
        if (t.again-- > 0) {
          const timeval now = wall_in(0s);
          // The loop switches a timer off before calling it, so setting it again here sticks. It
          // has already passed this timer in the current turn, so the next firing belongs to the
          // next turn.
          a->time_restart(e, &now);
        }
      },
      &timers);
  const timeval later = wall_in(3600s);
  auto* distant = api->time_new(
      api, &later,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
        static_cast<Seen*>(user)->calls.emplace_back("distant");
      },
      &seen);
  EXPECT_EQ(loop.turn(0us), 1);
  EXPECT_EQ(loop.turn(0us), 1);  // set again from its own callback
  EXPECT_EQ(loop.turn(0us), 0);  // and not a third time
  // A null time switches the timer off but doesn't free it.
  api->time_restart(distant, nullptr);
  EXPECT_EQ(loop.turn(0us), 0);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"due", "due"}));
}

TEST_F(PollLoopTest, QueuedWorkRunsEveryTurnWhileOnAndFlushRunsItWithoutTheSockets) {
  PollLoop loop;
  auto* api = loop.api();
  api->io_new(
      api, fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* user) {
        static_cast<Seen*>(user)->calls.emplace_back("io");
      },
      &seen);
  auto* work = api->defer_new(
      api, [](pa_mainloop_api*, pa_defer_event*, void* user) { static_cast<Seen*>(user)->calls.emplace_back("work"); },
      &seen);
  make_readable();
  // The pipe is readable already, yet flush runs the queued work alone.
  loop.flush();
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"work"}));
  // The byte is taken out so that the next turn has only the queued work to run.
  char byte = 0;
  ASSERT_EQ(read(fds[0], &byte, 1), 1);
  // Work still queued makes the turn look without waiting, however long it may.
  const auto before = std::chrono::steady_clock::now();
  // Queued work stays on after its callback, unlike a timer, so the turn cuts its wait from 10 s
  // to zero. The one call counted is the work's.
  EXPECT_EQ(loop.turn(std::chrono::microseconds(10s)), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  api->defer_enable(work, 0);
  make_readable();
  EXPECT_EQ(loop.turn(0us), 1);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"work", "work", "io"}));
}

// The library frees events from inside callbacks, its own included; each is
// told once that it goes, after the turn, and is never called again. Events
// made after that start clean.
TEST_F(PollLoopTest, FreedEventsGoAfterTheTurnOnceAndTheirSuccessorsStartClean) {
  PollLoop loop;
  auto* api = loop.api();
  struct Self {
    Seen* seen;
    // Filled in below, before the first turn, because the socket callback frees it.
    pa_defer_event* other = nullptr;
  } self{&seen};
  auto* io = api->io_new(
      api, fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* a, pa_io_event* e, int, pa_io_event_flags_t, void* user) {
        auto& s = *static_cast<Self*>(user);
        s.seen->calls.emplace_back("io");
        // Freeing only marks the events; both stay valid until the sweep at the end of the turn,
        // so going on to use `s` and `a` here is fine.
        a->io_free(e);
        a->defer_free(s.other);
      },
      &self);
  api->io_set_destroy(io, [](pa_mainloop_api*, pa_io_event*, void* user) {
    static_cast<Self*>(user)->seen->calls.emplace_back("io gone");
  });
  self.other = api->defer_new(
      api, [](pa_mainloop_api*, pa_defer_event*, void* user) { static_cast<Seen*>(user)->calls.emplace_back("work"); },
      &seen);
  // Switched off so that the turn doesn't run it ahead of the socket callback. Being off doesn't
  // spare it the destroy call.
  api->defer_enable(self.other, 0);
  api->defer_set_destroy(self.other, [](pa_mainloop_api*, pa_defer_event*, void* user) {
    static_cast<Seen*>(user)->calls.emplace_back("work gone");
  });
  make_readable();
  EXPECT_EQ(loop.turn(0us), 1);
  // The sweep takes sockets, then timers, then queued work, which sets the order of the two
  // farewells. They aren't in the turn's count, which is 1.
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"io", "io gone", "work gone"}));
  // The byte is still in the pipe, but the event that watched it is gone.
  EXPECT_EQ(loop.turn(0us), 0);

  // Made of the spare ones: neither the old callback nor the old destroy.
  Seen fresh;
  api->io_new(
      api, fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* user) {
        static_cast<Seen*>(user)->calls.emplace_back("new io");
      },
      &fresh);
  api->defer_new(
      api, [](pa_mainloop_api*, pa_defer_event*, void* user) { static_cast<Seen*>(user)->calls.emplace_back("new work"); },
      &fresh);
  // The same unread byte makes the new socket event ready at once. Queued work runs before the
  // sockets, so it comes first although it was made second.
  EXPECT_EQ(loop.turn(0us), 2);
  EXPECT_EQ(fresh.calls, (std::vector<std::string>{"new work", "new io"}));
  EXPECT_EQ(seen.calls.size(), 3U);
}

TEST_F(PollLoopTest, TheEventsLeftWhenTheLoopGoesAreToldSo) {
  int gone = 0;
  {
    PollLoop loop;
    auto* api = loop.api();
    // Null callbacks do here because the loop is never turned; only the destroy callbacks run.
    auto* io = api->io_new(api, fds[0], PA_IO_EVENT_INPUT, nullptr, &gone);
    api->io_set_destroy(io, [](pa_mainloop_api*, pa_io_event*, void* user) { ++*static_cast<int*>(user); });
    const timeval later = wall_in(60s);
    auto* timer = api->time_new(api, &later, nullptr, &gone);
    api->time_set_destroy(timer, [](pa_mainloop_api*, pa_time_event*, void* user) { ++*static_cast<int*>(user); });
    auto* freed = api->defer_new(api, nullptr, &gone);
    api->defer_set_destroy(freed, [](pa_mainloop_api*, pa_defer_event*, void* user) { ++*static_cast<int*>(user); });
    api->defer_free(freed);  // freed outside a turn: gone with the loop at the latest
  }
  // One for each event. The one freed earlier is marked again by the destructor but swept only
  // once, so it isn't counted twice.
  EXPECT_EQ(gone, 3);
}

}  // namespace
}  // namespace quillet::platform::pulse
