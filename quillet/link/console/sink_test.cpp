/*
 * Puts frames in through a ConsoleSink or SinkChannel, takes them out of the receiving end, and
 * checks the remaining budget and the overflow signal in between. Apart from the threaded case at
 * the end, the cases share a fixture that owns an io_context, the sink's parts and the states its
 * observer was told. Nothing runs that context in the background, so a wait completes only when a
 * case polls or runs it. Taking a frame out affects later budget checks, because its units return
 * when the received frame is destroyed.
 */
#include "quillet/link/console/sink.hpp"

#include <thread>

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace quillet::link::console {
namespace {

using proto::Problem;

// Member order matters: parts is built from io's executor and an observer that appends to
// observed, so both must exist before it and outlive it. sink is a reference to parts.sink, so
// assigning to parts.sink changes what it reaches.
struct SinkFixture {
  boost::asio::io_context io;
  std::vector<ServerState> observed;
  ConsoleSinkParts parts = make_console_sink(io.get_executor(), [this](const ServerState& s) { observed.push_back(s); });
  ConsoleSink& sink = parts.sink;

  // Whether the overflow signal was raised (and takes it).
  bool signalled() {
    bool woke = false;
    // Asio does not call the handler from inside async_receive, so poll() has to run it; poll()
    // returns at once when the signal was not raised.
    parts.overflow->async_receive([&](boost::system::error_code ec) { woke = !ec; });
    io.poll();
    // poll() stops the context when it runs out of work, and a stopped context runs no handlers
    // until restarted.
    io.restart();
    if (!woke) parts.overflow->close();  // drop the wait left behind
    return woke;
  }
  std::vector<std::string> texts() {
    // Takes the frames out of the queue, so a second call returns just those queued since.
    std::vector<std::string> out;
    while (auto f = parts.queue.try_recv()) out.push_back(f->frame.text);
    return out;
  }
};

Bytes bytes(std::size_t n) { return Bytes(n, 0x5a); }

// The one-byte frames use 1024 of 33554432 units, so it is the queue's length that refuses the
// next frame, not the budget.
TEST(ConsoleSink, TheQueueHoldsAThousandAndTwentyFourFrames) {
  SinkFixture f;
  for (std::size_t i = 0; i < kSinkQueueFrames; ++i) ASSERT_TRUE(f.sink.try_queue(OutgoingFrame::of_binary(bytes(1))));
  EXPECT_FALSE(f.sink.try_queue(OutgoingFrame::of_binary(bytes(1))));
  EXPECT_EQ(f.sink.budget_available(), kSinkBudgetBytes - kSinkQueueFrames) << "the refused frame's unit came back";
  EXPECT_TRUE(f.signalled());
}

TEST(ConsoleSink, TheBudgetBoundsTheBytesWaiting) {
  SinkFixture f;
  // Leaves 32 units: 40 bytes are refused, while the later 32 fit exactly and bring the budget to
  // 0.
  ASSERT_TRUE(f.sink.try_queue(OutgoingFrame::of_binary(bytes(kSinkBudgetBytes - 32))));
  EXPECT_FALSE(f.sink.try_queue(OutgoingFrame::of_binary(bytes(40))));
  EXPECT_TRUE(f.signalled());
  EXPECT_TRUE(f.sink.try_queue(OutgoingFrame::of_binary(bytes(32))));
  EXPECT_EQ(f.sink.budget_available(), 0u);
  // The check above took the signal, so this shows that a frame filling the budget exactly does
  // not raise it again.
  EXPECT_FALSE(f.signalled());
  {
    // The received frame carries its reservation, so its units return at the end of this scope,
    // while the 32 of the second frame stay taken.
    auto first = f.parts.queue.try_recv().value();
    EXPECT_EQ(f.sink.budget_available(), 0u) << "held while being written";
  }
  EXPECT_EQ(f.sink.budget_available(), kSinkBudgetBytes - 32) << "given back once written";
  f.parts.queue.close();
  EXPECT_EQ(f.sink.budget_available(), kSinkBudgetBytes) << "given back when dropped unsent";
}

TEST(ConsoleSink, AFrameLargerThanTheBudgetIsAlwaysRefused) {
  SinkFixture f;
  EXPECT_FALSE(f.sink.try_queue(OutgoingFrame::of_binary(bytes(kSinkBudgetBytes + 1))));
  EXPECT_TRUE(f.signalled());
  EXPECT_EQ(f.sink.budget_available(), kSinkBudgetBytes);
}

TEST(ConsoleSink, CostsAtLeastOneUnit) {
  EXPECT_EQ(OutgoingFrame::of_text("").cost(), 1u);
  EXPECT_EQ(OutgoingFrame::of_binary({}).cost(), 1u);
  EXPECT_EQ(OutgoingFrame::ping().cost(), 1u);
  EXPECT_EQ(OutgoingFrame::of_text("abc").cost(), 3u);
  SinkFixture f;
  EXPECT_TRUE(f.sink.try_queue(OutgoingFrame::of_text("")));
  EXPECT_EQ(f.sink.budget_available(), kSinkBudgetBytes - 1);
}

TEST(ConsoleSink, AfterTheWriterHasGoneFramesAreRefusedWithoutTheSignal) {
  SinkFixture f;
  // Closing the receiving end stands for a writer that has stopped. Sends then fail without a
  // wake-up, and the units they took must come back.
  f.parts.queue.close();
  SinkChannel channel(f.sink, 1);
  EXPECT_FALSE(channel.send_media(bytes(24)));
  EXPECT_FALSE(channel.send_event(SessionEvent{SessionEvent::Clipboard{"x"}}));
  EXPECT_FALSE(f.signalled());
  EXPECT_EQ(f.sink.budget_available(), kSinkBudgetBytes);
}

TEST(ConsoleSink, TheQueueClosesOnceEveryCopyHasGone) {
  SinkFixture f;
  {
    auto copy = std::make_optional(f.sink);
    // Replacing the fixture's sink leaves copy as the last holder of the old queue's sending side;
    // parts.queue still receives from that old queue.
    f.parts.sink = make_console_sink(f.io.get_executor()).sink;  // the fixture's own copy goes
    ASSERT_TRUE(copy->send_text("last"));
  }
  // A frame queued before the last copy went is still delivered; the end shows only afterwards.
  EXPECT_EQ(f.parts.queue.try_recv()->frame.text, "last");
  bool ended = false;
  boost::asio::co_spawn(f.io, [&]() -> base::Awaitable<void> { ended = !(co_await f.parts.queue.recv()); },
                        boost::asio::detached);
  f.io.run();
  EXPECT_TRUE(ended);
}

TEST(ConsoleSink, MediaGoesBehindItsChannelNumberInItsOwnBuffer) {
  SinkFixture f;
  SinkChannel channel(f.sink, 0x01020304);
  Bytes packet(24);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
  // Room for the 4-byte channel number must be reserved before the address is taken, since
  // reserve() may move the data.
  packet.reserve(28);
  const std::uint8_t* buffer = packet.data();
  ASSERT_TRUE(channel.send_media(std::move(packet)));
  // value() on a temporary lets the bytes be moved into sent, which keeps their address; a copy
  // would fail the pointer check below.
  const Bytes sent = f.parts.queue.try_recv().value().frame.binary;
  ASSERT_EQ(sent.size(), 28u);
  EXPECT_EQ(sent.data(), buffer) << "not copied";
  // The channel number goes low byte first: 0x01020304 becomes 4, 3, 2, 1, and the 0 after it is
  // the packet's first byte.
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 5), (Bytes{4, 3, 2, 1, 0}));
  EXPECT_EQ(sent.back(), 23);
}

TEST(ConsoleSink, RepliesOnlyWithAnId) {
  SinkFixture f;
  EXPECT_FALSE(f.sink.reply(std::nullopt, nlohmann::json(nullptr)));
  EXPECT_TRUE(f.sink.reply(3, nlohmann::json(nullptr)));
  EXPECT_TRUE(f.sink.reply(4, Problem::of(Problem::Kind::NoSession)));
  EXPECT_TRUE(f.sink.host_online(7));
  EXPECT_FALSE(f.sink.send_text(std::string(kSinkBudgetBytes + 1, 'x')));
  EXPECT_FALSE(f.sink.send(ConsoleMessage{ConsoleMessage::FileList{1, {"\xff"}}})) << "not UTF-8: nothing queued";
  EXPECT_EQ(f.texts(), (std::vector<std::string>{R"({"type":"reply","id":3,"ok":null})",
                                                 R"({"type":"reply","id":4,"err":{"kind":"noSession"}})",
                                                 R"({"type":"hostOnline","code":7})"}));
}

TEST(ConsoleSink, ServerStatesAreSentOncePerChange) {
  SinkFixture f;
  const ServerState connecting{ServerState::Kind::connecting, std::nullopt};
  const ServerState connected{ServerState::Kind::connected, std::nullopt};
  const auto lost = [](std::string d) { return ServerState{ServerState::Kind::disconnected, Problem::server_lost(d)}; };
  // Seven reports give four messages: the first connecting equals the starting state and the
  // repeats of connected and B are skipped, but A to B counts as a change because the detail
  // differs.
  for (const auto& s : {connecting, connected, connected, lost("A"), lost("B"), lost("B"), connecting}) {
    f.sink.set_server_state(s);
  }
  EXPECT_EQ(f.texts(),
            (std::vector<std::string>{
                R"({"type":"server","state":{"state":"connected"}})",
                R"({"type":"server","state":{"state":"disconnected","reason":{"kind":"serverLost","detail":"A"}}})",
                R"({"type":"server","state":{"state":"disconnected","reason":{"kind":"serverLost","detail":"B"}}})",
                R"({"type":"server","state":{"state":"connecting"}})"}));
  EXPECT_EQ(f.observed.size(), 7u) << "the observer sees every report";
}

TEST(ConsoleSink, ConcurrentProducersKeepTheirOwnOrder) {
  boost::asio::io_context io;
  auto parts = make_console_sink(io.get_executor());
  std::atomic<int> same_state_sent{0};
  const auto produce = [&](char who) {
    ConsoleSink copy = parts.sink;
    // Two threads queue 400 texts and one state in all, well below 1024 frames, so no send may
    // fail for lack of room.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(copy.send_text(std::string(1, who) + std::to_string(i)));
    copy.set_server_state({ServerState::Kind::connected, std::nullopt});
  };
  std::thread a(produce, 'a');
  std::thread b(produce, 'b');
  a.join();
  b.join();
  int next_a = 0, next_b = 0;
  // How the two threads interleave is not fixed, so each has its own counter. The state message
  // starts with a brace and falls to the last branch.
  while (auto f = parts.queue.try_recv()) {
    const std::string& t = f->frame.text;
    if (t[0] == 'a') {
      EXPECT_EQ(t, "a" + std::to_string(next_a++));
    } else if (t[0] == 'b') {
      EXPECT_EQ(t, "b" + std::to_string(next_b++));
    } else {
      ++same_state_sent;
    }
  }
  EXPECT_EQ(next_a + next_b, 400);
  EXPECT_EQ(same_state_sent, 1) << "one new state from two threads: one message";
}

}  // namespace
}  // namespace quillet::link::console
