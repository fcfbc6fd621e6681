/*
 * Runs a mode watcher on a hand-polled io_context and checks that mirroring a server state wakes
 * it without ending it, while leaving console mode ends it and drops the identity.
 */
#include "quillet/app/console/console_shell.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quillet::app::console {
namespace {

TEST(StandaloneShell, TheModeWatchEndsWhenConsoleModeEndsAndTheMirrorPublishesChanges) {
  boost::asio::io_context io;
  StandaloneShell shell(io.get_executor(), Identity{}, {"http://127.0.0.1:8123"});
  auto watch = shell.watch_mode();
  bool ended = false;
  boost::asio::co_spawn(io, [&]() -> base::Awaitable<void> {
    while (watch->console_mode()) {
      const bool alive = co_await watch->changed();
      if (!alive) break;
    }
    ended = true;
  }, boost::asio::detached);
  // Lets the coroutine run up to its wait in changed(), so that the updates below meet a watcher
  // already waiting.
  io.poll();
  const ServerState connected{ServerState::Kind::connected, std::nullopt};
  shell.mirror_server_state(connected);
  shell.mirror_server_state(connected);
  // A context that ran out of work stays stopped, and poll would then do nothing until restarted.
  io.restart();
  io.poll();
  EXPECT_FALSE(ended) << "a server state leaves the mode as it was";
  EXPECT_EQ(shell.server_changes(), 1u) << "the same state twice is one change";
  EXPECT_EQ(shell.console_server().kind, ServerState::Kind::connected);
  EXPECT_TRUE(shell.console_identity());
  shell.set_console_mode(false);
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(shell.console_identity()) << "host mode drops the identity";
}

}  // namespace
}  // namespace quillet::app::console
