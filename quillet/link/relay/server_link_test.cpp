/*
 * Runs connect calls on a controller link without a server: the tests hold the receiving end of
 * its request queue and play the server by completing entries in the link's table of waiting
 * calls. A call needs both a place in that table and room in the queue, and the first test fills
 * one and then the other. Tasks run only inside `io.poll()`, so an outcome is read after a poll.
 * The last test checks how refusal numbers turn into Problems.
 */
#include "quillet/link/relay/server_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "quillet/base/task.hpp"

namespace quillet::link::relay {
namespace {

using namespace std::chrono_literals;
using proto::Problem;

// A controller link published over a request queue that the test holds, so
// connect calls run without a server.
class ConnectCallTest : public ::testing::Test {
 protected:
  ConnectCallTest() {
    // The queue holds 64 requests, and they stay there until a test takes them out, so it can be
    // filled on purpose.
    auto [tx, rx] = base::channel<proto::ServerRequest>(io.get_executor(), 64);
    requests = std::move(rx);
    link.publish(std::make_shared<PublishedLink>(PublishedLink{RelayConnection{}, std::move(tx)}));
  }

  // Starts a connect call; its outcome lands in `out`.
  base::TaskHandle start(std::optional<base::Result<GrantedConnect>>& out) {
    // `out` is captured by reference and must outlive the task; dropping the returned handle
    // cancels the call.
    return base::spawn(io.get_executor(), [this, &out]() -> base::Awaitable<void> {
      std::vector<std::uint8_t> init(1, 1);
      out = co_await link.connect(123456, std::nullopt, std::move(init), clock);
    });
  }

  boost::asio::io_context io;
  // Keeps `poll` working while every task waits on the manual clock.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy{io.get_executor()};
  base::ManualClock clock;
  ControllerLink link{RelayServer{"127.0.0.1:1", "desk", "TestOS", FixedPin{}}, nullptr};
  base::Receiver<proto::ServerRequest> requests;
};

TEST_F(ConnectCallTest, CancelledCallsLeaveNoEntryAndWaitersAreBounded) {
  std::vector<std::optional<base::Result<GrantedConnect>>> outs(PendingConnects::kMaxWaiting + 1);
  std::vector<base::TaskHandle> calls;
  for (std::size_t i = 0; i < PendingConnects::kMaxWaiting; ++i) calls.push_back(start(outs[i]));
  io.poll();
  // Both expectations hold together only if the table's bound equals the queue's 64: a 65th
  // request would find the queue full, and fewer calls would leave room in it.
  EXPECT_EQ(link.pending().waiting(), PendingConnects::kMaxWaiting);
  EXPECT_EQ(requests.queued(), 64u);

  // One answer frees a place in the table, but the request queue is full.
  std::optional<base::Result<GrantedConnect>> queue_full;
  link.pending().complete(0, std::unexpected(server_refusal(0).to_error()));
  auto refused = start(queue_full);
  io.poll();
  ASSERT_TRUE(queue_full.has_value());
  EXPECT_EQ(Problem::from_error(queue_full->error()),
            Problem::server_lost("the connection closed while waiting for the answer"));

  // Refill the table; with the queue drained, the next call meets the
  // table's bound, not the queue's.
  while (requests.try_recv()) {
  }
  std::optional<base::Result<GrantedConnect>> refill;
  // 63 calls still wait, since one was answered and the refused one left no entry; this call
  // brings the table back to 64.
  calls.push_back(start(refill));
  io.poll();
  EXPECT_EQ(link.pending().waiting(), PendingConnects::kMaxWaiting);
  auto extra = start(outs.back());
  io.poll();
  ASSERT_TRUE(outs.back().has_value());
  EXPECT_EQ(Problem::from_error(outs.back()->error()), Problem::failed("too many pending connections"));

  calls.clear();  // the callers go away before any answer
  io.poll();
  EXPECT_EQ(link.pending().waiting(), 0u) << "a dropped call must not keep its entry";
}

TEST_F(ConnectCallTest, AnswersTimeoutsAndLostConnections) {
  std::optional<base::Result<GrantedConnect>> answered, timed_out, lost;
  auto a = start(answered);
  io.poll();
  auto request = requests.try_recv();
  ASSERT_TRUE(request);
  // The id is taken from the queued request, as a server would read it, so the answer reaches this
  // very call.
  const auto req_id = std::get<proto::ServerRequest::Connect>(request->value).req_id;
  link.pending().complete(req_id, std::unexpected(server_refusal(3).to_error()));
  io.poll();
  ASSERT_TRUE(answered);
  EXPECT_EQ(Problem::from_error(answered->error()), Problem::of(Problem::Kind::HostOffline));

  auto t = start(timed_out);
  io.poll();
  // One millisecond short of the limit; the next advance makes exactly 10 s.
  clock.advance(9999ms);
  io.poll();
  EXPECT_FALSE(timed_out) << "the answer is awaited for 10 s";
  clock.advance(1ms);
  io.poll();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(Problem::from_error(timed_out->error()), Problem::of(Problem::Kind::ServerTimeout));

  auto l = start(lost);
  io.poll();
  // Ends the waiting call without an answer; it reports the same Problem as a call that finds the
  // queue full.
  link.pending().close_all();
  io.poll();
  ASSERT_TRUE(lost);
  EXPECT_EQ(Problem::from_error(lost->error()),
            Problem::server_lost("the connection closed while waiting for the answer"));
  EXPECT_EQ(link.pending().waiting(), 0u);
}

TEST(ServerRefusal, EachReasonNamesItsProblem) {
  using proto::RelayRefusal;
  const std::pair<RelayRefusal, Problem::Kind> cases[] = {
      {RelayRefusal::UnknownCode, Problem::Kind::CodeNotFound},
      {RelayRefusal::RateLimited, Problem::Kind::RateLimited},
      {RelayRefusal::HostBusy, Problem::Kind::HostBusy},
      {RelayRefusal::HostOffline, Problem::Kind::HostOffline},
      {RelayRefusal::Kicked, Problem::Kind::Kicked},
  };
  for (const auto& [reason, kind] : cases) {
    EXPECT_EQ(server_refusal(static_cast<std::uint32_t>(reason)), Problem::of(kind)) << static_cast<int>(reason);
  }
  // 5 and 7 have no kind of their own, so the text carries the number; a missing reason shows as
  // 4294967295, the largest 32-bit value.
  EXPECT_EQ(server_refusal(5), Problem::failed("the server refused the connection (reason 5)"));
  EXPECT_EQ(server_refusal(7), Problem::failed("the server refused the connection (reason 7)"));
  EXPECT_EQ(server_refusal(std::nullopt), Problem::failed("the server refused the connection (reason 4294967295)"));
}

}  // namespace
}  // namespace quillet::link::relay
