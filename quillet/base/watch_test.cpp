// The shared cell: waking, closing, holders and watchers, parts, and
// cancellation, as one table; then writer threads against watchers.
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "quillet/base/task.hpp"
#include "quillet/base/watch.hpp"

namespace quillet::base {
namespace {

using namespace std::chrono_literals;

// Two members, so that a write through a part of b can be shown to leave a alone.
struct Pair {
  int a = 0;
  int b = 0;
};

// Counts the wakes of one watcher and remembers how its last wait ended.
struct Observer {
  // Declared before the task and so destroyed after it: the coroutine uses the watcher and the
  // fields in between.
  CellWatcher<Pair> watcher;
  int wakes = 0;
  Pair last;
  std::optional<std::string> error;
  TaskHandle task;

  Observer(const WatchCell<Pair>& cell, Executor ex) : watcher(cell.subscribe(ex)) {
    // The coroutine captures this, so an Observer must stay where it was built.
    task = spawn(ex, [this]() -> Awaitable<void> {
      for (;;) {
        Result<void> r = co_await watcher.changed();
        // A closed cell stays closed, so another turn of the loop would only get the same error
        // again.
        if (!r) {
          error = r.error().message();
          co_return;
        }
        ++wakes;
        // The read has to mark the counter; with a plain read() the next changed() would complete
        // at once and wakes would keep climbing.
        last = watcher.read_and_mark([](const Pair& p) { return p; });
      }
    });
  }
};

// An io_context the cases drive by hand.
struct Env {
  // Owned by the test body, not the case, so it outlives the cells, watchers and task handles
  // local to a case.
  boost::asio::io_context io;
};

struct CellCase {
  const char* name;
  std::function<void(Env&)> run;
};


const CellCase kCellCases[] = {
    {"two modifies wake once and the read shows the second",
     [](Env& t) {
       auto cell = WatchCell<Pair>::create({});
       Observer o(cell, t.io.get_executor());
       // poll() runs what is ready without blocking. restart() comes first because a context that
       // ran out of work is stopped, and poll() would then do nothing. This first round brings the
       // observer to its wait.
       t.io.restart(), t.io.poll();
       cell.modify([](Pair& p) { p.a = 1; });
       // Both changes land before the next poll, so the counter goes from 0 to 2 while the watcher
       // has seen 0. One read_and_mark catches up with both, and a leftover wake finds nothing
       // newer and waits again.
       cell.modify([](Pair& p) { p.a = 2; });
       t.io.restart(), t.io.poll();
       EXPECT_EQ(o.wakes, 1);
       EXPECT_EQ(o.last.a, 2);
     }},
    {"a no-op modify wakes, a modify_if that reports nothing doesn't",
     [](Env& t) {
       auto cell = WatchCell<Pair>::create({});
       Observer o(cell, t.io.get_executor());
       t.io.restart(), t.io.poll();
       // Returning false leaves the counter alone, so publish_if wakes nobody.
       EXPECT_FALSE(cell.modify_if([](Pair&) { return false; }));
       t.io.restart(), t.io.poll();
       EXPECT_EQ(o.wakes, 0);
       cell.modify([](Pair&) {});
       t.io.restart(), t.io.poll();
       EXPECT_EQ(o.wakes, 1);
     }},
    {"a watcher subscribed after a change waits for the next one",
     [](Env& t) {
       auto cell = WatchCell<Pair>::create({});
       cell.modify([](Pair& p) { p.a = 1; });
       // Subscribing takes over the current counter, here 1, so the earlier change counts as seen.
       Observer o(cell, t.io.get_executor());
       t.io.restart(), t.io.poll();
       EXPECT_EQ(o.wakes, 0);
       cell.modify([](Pair& p) { p.a = 2; });
       t.io.restart(), t.io.poll();
       EXPECT_EQ(o.wakes, 1);
     }},
    {"changed() doesn't mark the counter seen",
     [](Env& t) {
       auto cell = WatchCell<Pair>::create({});
       auto w = cell.subscribe(t.io.get_executor());
       cell.modify([](Pair& p) { p.a = 1; });
       int done = 0;
       auto task = spawn(t.io.get_executor(), [&]() -> Awaitable<void> {
         for (int i = 0; i < 2; ++i) {
           // There is no read between the two waits: the watcher's mark stays at 0 and the counter
           // at 1, so both complete. If changed() marked the value, the second would hang and done
           // would stay at 1.
           Result<void> r = co_await WatchCell<Pair>::changed(w);
           if (r) ++done;
         }
       });
       t.io.restart(), t.io.poll();
       EXPECT_EQ(done, 2);
     }},
    {"dropping the last holder fails a pending wait and every later one with closed",
     [](Env& t) {
       std::optional<WatchCell<Pair>> cell = WatchCell<Pair>::create({});
       // The copy shares the CellHold, whose destructor closes the cell, so the close comes only
       // when both are gone.
       std::optional<WatchCell<Pair>> copy = *cell;
       Observer o(*cell, t.io.get_executor());
       t.io.restart(), t.io.poll();
       cell.reset();
       t.io.restart(), t.io.poll();
       EXPECT_FALSE(o.error);  // a copy still holds it
       copy.reset();
       t.io.restart(), t.io.poll();
       EXPECT_EQ(o.error, "closed");
       std::optional<std::string> later;
       // The closed flag is checked before waiting, so a wait begun after the close fails without
       // needing a new wake.
       auto task = spawn(t.io.get_executor(), [&]() -> Awaitable<void> {
         Result<void> r = co_await o.watcher.changed();
         if (!r) later = r.error().message();
       });
       t.io.restart(), t.io.poll();
       EXPECT_EQ(later, "closed");
     }},
    {"a watcher doesn't keep the cell open, a part does and writes its member",
     [](Env& t) {
       std::optional<WatchCell<Pair>> cell = WatchCell<Pair>::create({});
       // The part shares the hold and points into the cell's state, so both survive cell.reset().
       // Its writes advance the same counter, which is why the observer of the whole Pair wakes.
       std::optional<WatchPart<int>> b = cell->part(&Pair::b);
       Observer o(*cell, t.io.get_executor());
       t.io.restart(), t.io.poll();
       cell.reset();
       t.io.restart(), t.io.poll();
       EXPECT_FALSE(o.error);
       b->modify([](int& v) { v = 7; });
       t.io.restart(), t.io.poll();
       EXPECT_EQ(o.wakes, 1);
       EXPECT_EQ(o.last.b, 7);
       EXPECT_EQ(o.last.a, 0);
       EXPECT_EQ(b->borrow(), 7);
       b.reset();
       t.io.restart(), t.io.poll();
       EXPECT_EQ(o.error, "closed");
     }},
    {"a cancelled changed() leaves the watcher working",
     [](Env& t) {
       auto cell = WatchCell<Pair>::create({});
       auto w = cell.subscribe(t.io.get_executor());
       {
         // Nothing has changed in the cell, so the wait is still pending when its handle leaves
         // the scope; that is how this case cancels it.
         auto task = spawn(t.io.get_executor(), [&]() -> Awaitable<void> { (void)co_await w.changed(); });
         t.io.restart(), t.io.poll();
       }
       t.io.restart(), t.io.poll();
       bool woke = false;
       auto task = spawn(t.io.get_executor(), [&]() -> Awaitable<void> {
         Result<void> r = co_await w.changed();
         woke = r.has_value();
       });
       t.io.restart(), t.io.poll();
       // Counter and mark are both still 0, so the cancelled wait must not have left anything that
       // completes this one.
       EXPECT_FALSE(woke);
       cell.modify([](Pair& p) { p.a = 1; });
       t.io.restart(), t.io.poll();
       EXPECT_TRUE(woke);
     }},
};

TEST(WatchCellTest, Cases) {
  for (const CellCase& c : kCellCases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case, so no handler left queued by one case can run in the next.
    Env t;
    c.run(t);
  }
}

// Writer threads against coroutine watchers on a threaded runtime: every
// watcher ends having read the final value.
TEST(WatchCellTest, WatchersSeeTheFinalValueOfWriterThreads) {
  constexpr int kWriters = 4, kWrites = 2000, kWatchers = 4;
  // 4 * 2000 = 8000. Each increment runs under the cell's write lock, so none is lost, and a
  // reaches this value only with the very last write.
  constexpr int kFinal = kWriters * kWrites;
  boost::asio::io_context io;
  auto cell = WatchCell<Pair>::create({});
  std::atomic<int> finished = 0;
  std::promise<void> all_done;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kWatchers; ++i) {
    tasks.push_back(spawn(io.get_executor(), [&, w = cell.subscribe(io.get_executor())]() mutable -> Awaitable<void> {
      for (;;) {
        // Value and counter are taken under one lock. A write that lands after this read makes the
        // counter differ from the mark, so changed() returns at once and the final value can't
        // slip by between reading and waiting.
        const int a = w.read_and_mark([](const Pair& p) { return p.a; });
        if (a == kFinal) break;
        Result<void> r = co_await w.changed();
        if (!r) co_return;
      }
      // The atomic increment lets exactly one task see 4; a second set_value() would throw.
      if (++finished == kWatchers) all_done.set_value();
    }));
  }
  // Holds run() open even once the watchers have finished, so the clean-up posted below still has
  // threads to run on.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner1([&] { io.run(); }), runner2([&] { io.run(); });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([part = cell.part(&Pair::a)]() mutable {
      for (int j = 0; j < kWrites; ++j) part.modify([](int& v) { ++v; });
    });
  }
  for (auto& w : writers) w.join();
  // The time limit turns a lost wake into a failed check instead of a hang.
  const bool ok = all_done.get_future().wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ok);
  // The handles are dropped on the context's threads, and the post comes before the guard goes so
  // that run() can't return ahead of it.
  boost::asio::post(io, [&] { tasks.clear(); });
  guard.reset();
  // After a timeout, watchers still waiting could keep run() from returning, and the joins would
  // block.
  if (!ok) io.stop();
  runner1.join();
  runner2.join();
}

}  // namespace
}  // namespace quillet::base
