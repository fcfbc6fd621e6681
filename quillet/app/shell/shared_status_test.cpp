// The process's status: its creation values, the host part, the console
// mode watch and the server-state mirror.
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "quillet/app/shell/shared_status.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/host/status_json.hpp"

namespace quillet::shell {
namespace {

class SharedStatusTest : public ::testing::Test {
 protected:
  // Runs whatever is ready without blocking. A poll that runs out of work leaves the context
  // stopped, and without the restart the next poll would return at once and run nothing.
  void settle() {
    io.restart();
    io.poll();
  }
  boost::asio::io_context io;
};

TEST_F(SharedStatusTest, StartsWithItsCreationValuesAndTheHostPartWritesOnlyHost) {
  std::optional<SharedStatus> status = SharedStatus::create();
  status->read([](const StatusValue& v) {
    EXPECT_EQ(link::host::host_status_json(v.host),
              R"({"server":{"state":"connecting"},"code":null,"controllers":[],"pairing":null,)"
              R"("pairing_locked":false,"paired":0,"lock_on_end":null,"prevent_sleep":null})");
    EXPECT_EQ(v.update, UpdateStatus{});
    EXPECT_FALSE(v.service);
    EXPECT_FALSE(v.console_mode);
    EXPECT_FALSE(v.autostart);
    EXPECT_EQ(v.console_server.kind, link::relay::ServerState::Kind::connecting);
  });
  StatusWatcher watcher = status->subscribe(io.get_executor());
  link::host::StatusCell host = status->host_part();
  status.reset();  // the part holds it
  // Written after the only SharedStatus has gone: the part alone keeps the status open, and the
  // watcher still reads the 7.
  host.modify([](link::host::HostStatus& h) { h.code = 7; });
  EXPECT_EQ(watcher.read_and_mark([](const StatusValue& v) { return v.host.code; }), 7u);
}

TEST_F(SharedStatusTest, ConsoleModeWatchEndsWhenTheModeIsOffOrTheStatusCloses) {
  std::optional<SharedStatus> status = SharedStatus::create();
  std::optional<base::Result<void>> ended;
  // Clears the last result, so that an earlier success can't pass for a new one, and gives the
  // coroutine its own copy of the status to wait on.
  auto wait = [&]() {
    ended.reset();
    return base::spawn(io.get_executor(), [&, s = *status]() -> base::Awaitable<void> {
      ended = co_await s.wait_console_mode_off(io.get_executor());
    });
  };
  {
    auto task = wait();
    settle();
    EXPECT_TRUE(ended && *ended) << "off already";
  }
  status->modify([](StatusValue& v) { v.console_mode = true; });
  auto task = wait();
  settle();
  EXPECT_FALSE(ended);
  // Wakes the wait, which reads console_mode, finds it still true and waits again.
  status->modify([](StatusValue& v) { v.autostart = true; });
  settle();
  EXPECT_FALSE(ended) << "another member changed";
  status->modify([](StatusValue& v) { v.console_mode = false; });
  settle();
  EXPECT_TRUE(ended && *ended);

  std::optional<base::Result<void>> closed;
  status->modify([](StatusValue& v) { v.console_mode = true; });
  // A second holder, so resetting `status` below isn't enough to close the cell; it closes once
  // this one has gone too.
  base::WatchCell<StatusValue> holder = *status;
  auto watch = holder.subscribe(io.get_executor());
  auto on_close = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    // A watch that doesn't hold the status: it closes when the holders go.
    for (;;) {
      // Succeeds for each change and fails once the status has closed. Reading and marking after a
      // success makes the next call wait for a newer change.
      auto r = co_await watch.changed();
      if (!r) {
        closed = r;
        co_return;
      }
      (void)watch.read_and_mark([](const StatusValue&) { return 0; });
    }
  });
  settle();
  // The finished wait was given a copy of the status; dropping its task makes sure that no holder
  // lingers there.
  task = {};
  status.reset();
  { auto gone = std::move(holder); }
  settle();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->error().message(), "closed");
}

// Each step builds on the state the one before it left, so the order of the table matters.
TEST_F(SharedStatusTest, ServerMirrorPublishesOnlyADifference) {
  SharedStatus status = SharedStatus::create();
  using Kind = link::relay::ServerState::Kind;
  struct Step {
    link::relay::ServerState state;
    bool publishes;
  };
  // The first row equals the creation value, so it publishes nothing. The last row keeps the kind
  // "disconnected" and changes only the problem, from "kicked" to "certMismatch", which counts as
  // a difference.
  const Step steps[] = {
      {{Kind::connecting, std::nullopt}, false},
      {{Kind::connected, std::nullopt}, true},
      {{Kind::connected, std::nullopt}, false},
      {{Kind::disconnected, proto::Problem::from_json({{"kind", "kicked"}})}, true},
      {{Kind::disconnected, proto::Problem::from_json({{"kind", "kicked"}})}, false},
      {{Kind::disconnected, proto::Problem::from_json({{"kind", "certMismatch"}})}, true},
  };
  for (const Step& s : steps) {
    // The version stands in for a watcher: it moves only when the change is published.
    const auto before = status.version();
    status.set_console_server(s.state);
    EXPECT_EQ(status.version() != before, s.publishes);
    // Holds for the unpublished steps too, as the stored state already equals the given one.
    EXPECT_EQ(status.read([](const StatusValue& v) { return v.console_server; }), s.state);
  }
}

}  // namespace
}  // namespace quillet::shell
