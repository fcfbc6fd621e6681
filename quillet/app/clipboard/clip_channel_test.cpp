// The request machinery of one pipe end, on a manual clock: answers reach
// their own requesters, late ones are dropped, and a connection's end fails
// the waiters at once. Requesters are plain threads, as in the program.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "quillet/app/clipboard/clip_channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/app/clipboard/testing/clip_msg_print.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::clipboard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using Answer = base::Result<ClipItem>;

// Waits (without a time limit: the test's own limit bounds it) until `done`.
template <class F>
void until(F done) {
  while (!done()) std::this_thread::yield();
}

Msg data_reply(std::uint64_t req) { return Msg{Msg::Data{.req = req, .error = std::nullopt, .eof = true}}; }

class ClipChannelTest : public ::testing::Test {
 protected:
  ClipChannelTest() {
    auto [c, q] = ClipChannel::create(base::plain_thread_executor(), clock);
    channel = std::move(c);
    queue = std::move(q);
  }
  // A request on a thread of its own; its answer lands in `out`.
  std::jthread ask(Msg m, Answer& out, base::Duration wait = kClipRequestWait) {
    return std::jthread([this, m = std::move(m), &out, wait] { out = channel->request(m, wait); });
  }
  // The next queued message.
  Msg sent() {
    auto item = queue.recv_blocking();
    EXPECT_TRUE(item);
    return item ? item->msg : Msg{};
  }

  base::ManualClock clock;
  std::shared_ptr<ClipChannel> channel;
  base::Receiver<ClipItem> queue;
};

TEST_F(ClipChannelTest, RepliesInReverseOrderReachTheirOwnRequesters) {
  EXPECT_EQ(channel->next_id(), 1u);  // e.g. a file number, drawn before its request
  Answer first = base::fail("none"), second = base::fail("none");
  {
    auto a = ask(Msg{Msg::LocalRead{.req = 0, .file = 1, .len = 10}}, first);
    const Msg m1 = sent();
    auto b = ask(Msg{Msg::ReadCopied{}}, second);
    const Msg m2 = sent();
    EXPECT_EQ(clip_req(m1), 2u);
    EXPECT_EQ(clip_req(m2), 3u);
    until([&] { return channel->pending() == 2; });
    EXPECT_TRUE(complete_pipe_request(*channel, Msg{Msg::Copied{.req = 3, .paths = {"/b"}, .error = {}}}, {}));
    EXPECT_TRUE(complete_pipe_request(*channel, data_reply(2), Bytes{1, 2}));
  }
  ASSERT_TRUE(first) << first.error().chain_text();
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(first->msg, data_reply(2));
  EXPECT_EQ(first->payload, (Bytes{1, 2}));
  EXPECT_EQ(std::get<Msg::Copied>(second->msg.value).paths, std::vector<std::string>{"/b"});
  EXPECT_EQ(channel->pending(), 0u);
  // Nobody waits any more: the same answers are dropped.
  EXPECT_FALSE(complete_pipe_request(*channel, data_reply(2), {}));
  // Only replies are delivered, whatever their number.
  EXPECT_FALSE(complete_pipe_request(*channel, Msg{Msg::ReadCopied{.req = 4}}, {}));
}

TEST_F(ClipChannelTest, DeadlinesFollowTheClock) {
  Answer late = base::fail("none"), quick = base::fail("none");
  {
    auto a = ask(Msg{Msg::ReadCopied{}}, late);
    auto b = ask(Msg{Msg::ReadCopied{}}, quick, 35s);
    (void)sent();
    (void)sent();
    until([&] { return clock.sleepers() == 2; });
    clock.advance(35s);
    b.join();
    EXPECT_EQ(channel->pending(), 1u);
    clock.advance(85s - 1ms);
    EXPECT_EQ(channel->pending(), 1u);
    clock.advance(1ms);
  }
  for (const Answer* a : {&late, &quick}) {
    ASSERT_FALSE(*a);
    ASSERT_TRUE(a->error().find<ClipRequestFailure>());
    EXPECT_EQ(*a->error().find<ClipRequestFailure>(), ClipRequestFailure::timed_out);
  }
  EXPECT_FALSE(complete_pipe_request(*channel, data_reply(1), {}));
}

TEST_F(ClipChannelTest, ClearFailsTheWaitersAtOnceAndLaterRequestsToo) {
  Answer waiting = base::fail("none");
  {
    auto a = ask(Msg{Msg::ReadCopied{}}, waiting);
    (void)sent();
    until([&] { return channel->pending() == 1; });
    channel->clear();
  }
  ASSERT_FALSE(waiting);
  EXPECT_EQ(*waiting.error().find<ClipRequestFailure>(), ClipRequestFailure::ended);
  const Answer after = channel->request(Msg{Msg::ReadCopied{}});
  ASSERT_FALSE(after);
  EXPECT_EQ(*after.error().find<ClipRequestFailure>(), ClipRequestFailure::closed);
}

TEST_F(ClipChannelTest, AStoppedRequestEndsAtOnceAndDropsItsAnswer) {
  Answer stopped = base::fail("none");
  std::stop_source stop;
  {
    std::jthread a([&] { stopped = channel->request(Msg{Msg::ReadCopied{}}, kClipRequestWait, stop.get_token()); });
    (void)sent();
    until([&] { return clock.sleepers() == 1; });
    stop.request_stop();
  }
  ASSERT_FALSE(stopped);
  EXPECT_EQ(*stopped.error().find<ClipRequestFailure>(), ClipRequestFailure::ended);
  EXPECT_FALSE(complete_pipe_request(*channel, data_reply(1), {}));
  // Stopped before it starts: it ends at once, queued or not.
  const Answer early = channel->request(Msg{Msg::ReadCopied{}}, kClipRequestWait, stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_EQ(channel->pending(), 0u);
}

TEST_F(ClipChannelTest, AGoneWriterFailsSendsAndRequestsAtOnce) {
  queue.close();
  EXPECT_FALSE(channel->send(Msg{Msg::LocalClose{.file = 1}}));
  const Answer r = channel->request(Msg{Msg::ReadCopied{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().find<ClipRequestFailure>(), ClipRequestFailure::closed);
  EXPECT_EQ(channel->pending(), 0u);
}

// A connection run over a socket pair, the test playing the other end.
TEST_F(ClipChannelTest, ALateAnswerIsReadWholeAndDroppedOnTheConnection) {
  base::testing::LogCapture logs("debug");
  asio::io_context io;
  Socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  auto [conn, outgoing] = ClipChannel::create(io.get_executor(), clock);
  std::vector<Msg> dispatched;
  std::vector<std::size_t> dropped;  // the payload sizes of answers nobody took
  auto running = base::spawn(io.get_executor(), [&, conn = conn]() -> base::Awaitable<void> {
    auto run = run_clip_connection(ours, outgoing, [&](ClipFrame f) {
      if (is_clip_reply(f.msg)) {
        const std::size_t size = f.payload.size();
        if (!complete_pipe_request(*conn, std::move(f.msg), std::move(f.payload))) dropped.push_back(size);
      } else {
        dispatched.push_back(std::move(f.msg));
      }
    });
    co_await std::move(run);
  });
  std::jthread io_thread([&] { io.run(); });

  // Request 1 gives up; request 2 waits on.
  Answer gave_up = base::fail("none"), answered = base::fail("none");
  std::jthread first([&] { gave_up = conn->request(Msg{Msg::ReadCopied{}}); });
  until([&] { return clock.sleepers() == 1; });
  clock.advance(kClipRequestWait);
  first.join();
  std::jthread second([&] { answered = conn->request(Msg{Msg::ReadCopied{}}); });
  until([&] { return conn->pending() == 1; });

  // Their side: read both requests, then answer 1 late (with a payload) and 2.
  auto peer = [&]() -> base::Awaitable<void> {
    for (std::uint64_t expect : {1u, 2u}) {
      auto reading = read_clip_frame(theirs);
      auto got = co_await std::move(reading);
      EXPECT_TRUE(got && *got && clip_req((*got)->msg) == expect);
    }
    const Bytes late(300'000, 7);
    auto w1 = write_clip_frame(theirs, data_reply(1), late);
    (void)co_await std::move(w1);
    auto w2 = write_clip_frame(theirs, Msg{Msg::Copied{.req = 2, .paths = {"/a"}, .error = {}}});
    (void)co_await std::move(w2);
    auto w3 = write_clip_frame(theirs, Msg{Msg::Ready{.key = 5}});
    (void)co_await std::move(w3);
    theirs.shutdown(Socket::shutdown_send);  // an end between frames
  };
  auto playing = base::spawn(io.get_executor(), peer);
  second.join();
  until([&] { return running.finished(); });
  io.stop();
  io_thread.join();
  ASSERT_FALSE(gave_up);
  ASSERT_TRUE(answered) << answered.error().chain_text();
  EXPECT_EQ(std::get<Msg::Copied>(answered->msg.value).paths, std::vector<std::string>{"/a"});
  EXPECT_EQ(dropped, std::vector<std::size_t>{300'000});
  // The late answer was dropped: only the notice reached the dispatcher.
  EXPECT_EQ(dispatched, std::vector<Msg>{Msg{Msg::Ready{.key = 5}}});
  EXPECT_TRUE(logs.lines_with("clipboard pipe").empty());
}

TEST_F(ClipChannelTest, ABadFrameEndsTheConnectionWithADebugLine) {
  base::testing::LogCapture logs("debug");
  asio::io_context io;
  Socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  auto [conn, outgoing] = ClipChannel::create(io.get_executor(), clock);
  std::size_t dispatched = 0;
  auto running = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    auto run = run_clip_connection(ours, outgoing, [&](ClipFrame) { ++dispatched; });
    co_await std::move(run);
  });
  const std::string bad = R"({"t":"nope"})";
  Bytes frame;
  const auto head = clip_header_bytes(static_cast<std::uint32_t>(bad.size()), 0);
  frame.insert(frame.end(), head.begin(), head.end());
  frame.insert(frame.end(), bad.begin(), bad.end());
  asio::write(theirs, asio::buffer(frame));
  io.run();
  EXPECT_TRUE(running.finished());
  EXPECT_EQ(dispatched, 0u);
  EXPECT_EQ(logs.lines_with("clipboard pipe read failed: bad clipboard pipe message: unknown variant `nope`").size(), 1u);
  // Its queue is still open until the caller drops it; what a send queues then goes nowhere.
  EXPECT_TRUE(conn->send(Msg{Msg::Withdraw{.key = 1}}));
}

}  // namespace
}  // namespace quillet::clipboard
