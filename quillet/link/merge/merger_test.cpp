// The ordered merge: its rules as tables over the core, then the whole
// merger over loopback QUIC streams.
#include "quillet/link/merge/merger.hpp"

#include <gtest/gtest.h>

#include "quillet/base/bytes.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::merge {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using lanes::IncomingLane;

crypto::Key32 lane_key() { return crypto::testing::key_from_seed(9); }

// A frame sealed under counter `c`: its prefix, then the body.
Bytes sealed_frame(std::uint64_t c, std::size_t length, std::uint8_t fill = 0) {
  crypto::SealState s{crypto::AesGcmKey(lane_key()), c};
  Bytes frame(4 + length, fill);
  base::store_le(frame.data(), static_cast<std::uint32_t>(length));
  EXPECT_TRUE(crypto::seal_frame(s, frame));
  return frame;
}
Bytes sealed_body(std::uint64_t c, std::size_t length = 16, std::uint8_t fill = 0) {
  Bytes f = sealed_frame(c, length, fill);
  return Bytes(f.begin() + 4, f.end());
}

MergeItem frame_item(MergeSource from, std::uint64_t c, std::size_t length = 16) {
  return MergeItem{from, MergeItem::Frame{sealed_body(c, length, static_cast<std::uint8_t>(c)), c * 10, {}, {}}};
}
MergeItem end_item(MergeSource from, std::optional<base::Error> error = std::nullopt) {
  return MergeItem{from, MergeItem::End{std::move(error), false}};
}

class OrderedCoreTest : public ::testing::Test {
 protected:
  Merger make(lanes::LaneClass c = lanes::LaneClass::Control) {
    auto [tx, rx] = base::unbounded_channel<IncomingLane>(io.get_executor());
    return Merger::create(io.get_executor(), c, 0, std::move(rx), crypto::OpenState{crypto::AesGcmKey(lane_key())},
                          MergeShared::create(io.get_executor()));
  }
  // Hands out what is ready: the counters (from the first plaintext byte) and their paths.
  static std::vector<std::pair<int, LaneSource>> drain(Merger& m) {
    std::vector<std::pair<int, LaneSource>> out;
    for (;;) {
      auto r = m.hand_out();
      EXPECT_TRUE(r) << r.error().chain_text();
      if (!r || !*r) return out;
      const auto& f = std::get<MergeOutput::Frame>((*r)->value);
      out.emplace_back(f.plaintext.front(), f.source);
    }
  }
  asio::io_context io;
};

constexpr auto R = LaneSource::Relay;
constexpr auto D = LaneSource::Direct;

TEST_F(OrderedCoreTest, DirectCopiesThatComeFirstWinAndRelayCopiesAreDropped) {
  auto m = make();
  for (std::uint64_t c : {1, 2}) ASSERT_TRUE(m.accept(frame_item(MergeSource::direct_path(), c)));
  EXPECT_TRUE(drain(m).empty()) << "1 and 2 wait for 0";
  for (std::uint64_t c : {0, 1, 2}) ASSERT_TRUE(m.accept(frame_item(MergeSource::relay(), c)));
  EXPECT_EQ(drain(m), (std::vector<std::pair<int, LaneSource>>{{0, R}, {1, D}, {2, D}}));
  // A late direct copy of a frame already out is dropped too.
  ASSERT_TRUE(m.accept(frame_item(MergeSource::direct_path(), 2)));
  EXPECT_TRUE(drain(m).empty());
  EXPECT_EQ(m.next_counter(), 3u);
  EXPECT_EQ(m.held_bytes(), 0u);
}

TEST_F(OrderedCoreTest, FramesThatEndTheLane) {
  struct Case {
    const char* name;
    std::vector<MergeItem (*)()> items;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a relay frame ahead",
       {[] { return frame_item(MergeSource::relay(), 0); }, [] { return frame_item(MergeSource::relay(), 2); }},
       "a session frame was dropped or reordered"},
      {"too short",
       {[] { return MergeItem{MergeSource::direct_path(), MergeItem::Frame{Bytes(23), 0, {}, {}}}; }},
       "a session frame is too short"},
      {"a relay read error",
       {[] { return end_item(MergeSource::relay(), base::Error("io: connection lost")); }},
       "io: connection lost"},
      {"a broken reader, even a direct one",
       {[] {
         return MergeItem{MergeSource::direct_path(),
                          MergeItem::End{base::Error("boom").context("session stream reader failed"), true}};
       }},
       "session stream reader failed: boom"},
  };
  for (const auto& c : cases) {
    auto m = make();
    base::Result<void> r;
    for (auto item : c.items) {
      r = m.accept(item());
      if (!r) break;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain_text(), c.error) << c.name;
  }
}

TEST_F(OrderedCoreTest, AFrameThatFailsAuthenticationEndsTheLaneWhenItsTurnComes) {
  auto m = make();
  auto item = frame_item(MergeSource::relay(), 0);
  std::get<MergeItem::Frame>(item.value).body[0] ^= 1;
  ASSERT_TRUE(m.accept(std::move(item)));
  auto r = m.hand_out();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), crypto::open_error_text(crypto::OpenError::Authentication));
}

TEST_F(OrderedCoreTest, DirectFramesBeyondTheHoldLimitAreDroppedAndComeFromTheRelay) {
  auto m = make(lanes::LaneClass::Bulk);
  // Nine 1 MiB frames run ahead on the direct path: eight fit in 8 MiB.
  const std::size_t mib = 1 << 20;
  for (std::uint64_t c = 1; c <= 9; ++c) ASSERT_TRUE(m.accept(frame_item(MergeSource::direct_path(), c, mib - 24)));
  EXPECT_EQ(m.held_bytes(), 8 * mib);
  // The relay brings everything in turn, the consumer taking frames as they come.
  std::vector<std::pair<int, LaneSource>> want, got;
  for (std::uint64_t c = 0; c <= 9; ++c) {
    auto r = m.accept(frame_item(MergeSource::relay(), c, mib - 24));
    ASSERT_TRUE(r) << r.error().chain_text();
    want.emplace_back(static_cast<int>(c), c == 0 || c == 9 ? R : D);
    for (auto& g : drain(m)) got.push_back(g);
  }
  EXPECT_EQ(got, want);
}

TEST_F(OrderedCoreTest, EndsOfStreams) {
  // The relay's clean end: the lane ends once what is next in line is out.
  auto m = make();
  ASSERT_TRUE(m.accept(frame_item(MergeSource::relay(), 0)));
  for (std::uint64_t c : {1, 2, 4}) ASSERT_TRUE(m.accept(frame_item(MergeSource::direct_path(), c)));
  ASSERT_TRUE(m.accept(end_item(MergeSource::relay())));
  EXPECT_FALSE(m.ended());
  EXPECT_EQ(drain(m).size(), 3u);
  EXPECT_TRUE(m.ended()) << "frame 4 can never be next";

  // Direct ends, clean or not, change nothing; with no relay stream ever, the
  // lane ends when no more streams may come.
  auto n = make();
  ASSERT_TRUE(n.accept(end_item(MergeSource::direct_path(), base::Error("io: reset"))));
  ASSERT_TRUE(n.accept(end_item(MergeSource::direct_path())));
  EXPECT_FALSE(n.ended());
  n.streams_closed();
  EXPECT_TRUE(n.ended());
}

TEST(ReadBudget, ReservationsWaitInOrderAndCancelledOnesHoldNothing) {
  asio::io_context io;
  auto budget = ReadBudget::create(io.get_executor(), 100);
  std::vector<ReadLease> leases;
  std::vector<std::string> order;
  auto take = [&](std::string name, std::uint64_t n) {
    return base::spawn(io.get_executor(), [&, name, n]() -> base::Awaitable<void> {
      leases.push_back(co_await budget->reserve(n));
      order.push_back(name);
    });
  };
  auto a = take("a", 60);
  auto b = take("b", 60);  // waits for a
  auto c = take("c", 10);  // fits, but waits behind b
  auto d = take("d", 30);
  io.poll();
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_EQ(budget->available(), 40u);
  b.cancel();  // leaving the head of the line lets c and d through
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(budget->available(), 0u);
  leases.clear();
  EXPECT_EQ(budget->available(), 100u);
}

// ---- the whole merger over loopback QUIC ----

struct Wire {
  Peer a, b;
  quic::Connection out, in;
};

asio::awaitable<bool> connect(asio::any_io_executor ex, Wire& w) {
  w.a = Peer::make(ex);
  w.b = Peer::make(ex);
  w.b.serve();
  const auto dial = w.a.dial_config(w.b.cert.fingerprint);
  auto [c, s] = co_await (w.a.endpoint->connect(w.b.address, dial) && accept_one(*w.b.endpoint));
  if (!c || !s) co_return false;
  w.out = std::move(*c);
  w.in = std::move(*s);
  co_return true;
}

// Opens a stream carrying `bytes`, and the peer's end of it.
asio::awaitable<std::pair<quic::SendStream, quic::RecvStream>> stream_with(Wire& w, const Bytes& bytes) {
  auto out = co_await w.out.open_uni();
  EXPECT_TRUE(out);
  EXPECT_TRUE(co_await out->write(bytes));
  auto in = co_await w.in.accept_uni();
  EXPECT_TRUE(in);
  co_return std::pair{std::move(*out), std::move(*in)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MergedStream, RelayAndDirectStreamsMergeInOrderUntilTheRelayEnds) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto w = std::make_unique<Wire>();
    CO_ASSERT(co_await connect(ex, *w));
    auto [tx, rx] = base::unbounded_channel<IncomingLane>(ex);
    auto m = Merger::create(ex, lanes::LaneClass::Control, 0, std::move(rx),
                            crypto::OpenState{crypto::AesGcmKey(lane_key())}, MergeShared::create(ex));
    // The direct copies of 1 and 2 come first; the relay brings 0, 1, 2, 3.
    const Bytes direct_bytes = concat({sealed_frame(1, 5, 1), sealed_frame(2, 5, 2)});
    auto direct = co_await stream_with(*w, direct_bytes);
    tx.try_send(IncomingLane(std::move(direct.second), D));
    const Bytes relay_bytes =
        concat({sealed_frame(0, 5, 0), sealed_frame(1, 5, 1), sealed_frame(2, 5, 2), sealed_frame(3, 5, 3)});
    auto relay = co_await stream_with(*w, relay_bytes);
    co_await sleep(50ms);  // the direct copies are read first
    tx.try_send(IncomingLane(std::move(relay.second), R));
    relay.first.finish();
    std::vector<int> got;
    for (;;) {
      auto out = co_await m.next_frame();
      CO_ASSERT_OK(out);
      if (std::holds_alternative<MergeOutput::End>(out->value)) break;
      const auto& f = std::get<MergeOutput::Frame>(out->value);
      EXPECT_EQ(f.plaintext, Bytes(5, f.plaintext.front()));
      got.push_back(f.plaintext.front());
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  });
}

TEST(MergedStream, ASecondRelayStreamEndsTheLane) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto w = std::make_unique<Wire>();
    CO_ASSERT(co_await connect(ex, *w));
    auto [tx, rx] = base::unbounded_channel<IncomingLane>(ex);
    auto m = Merger::create(ex, lanes::LaneClass::Control, 0, std::move(rx),
                            crypto::OpenState{crypto::AesGcmKey(lane_key())}, MergeShared::create(ex));
    const Bytes frame = sealed_frame(0, 5);
    auto first = co_await stream_with(*w, frame);
    auto second = co_await stream_with(*w, frame);
    tx.try_send(IncomingLane(std::move(first.second), R));
    tx.try_send(IncomingLane(std::move(second.second), R));
    for (;;) {
      auto r = co_await m.next_frame();
      if (!r) {
        EXPECT_EQ(r.error().message(), "the relay opened Control twice");
        break;
      }
    }
  });
}

TEST(MergedStream, ReadersAnnouncingFullFramesStayWithinTheSessionBudget) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto w = std::make_unique<Wire>();
    CO_ASSERT(co_await connect(ex, *w));
    auto [tx, rx] = base::unbounded_channel<IncomingLane>(ex);
    const std::uint64_t budget = lanes::kControlBudget;
    MergeShared shared{ReadBudget::create(ex, 3 * budget)};
    auto m = Merger::create(ex, lanes::LaneClass::Control, 0, std::move(rx),
                            crypto::OpenState{crypto::AesGcmKey(lane_key())}, shared);
    // Five direct streams each announce a whole Control frame and send 10 bytes.
    Bytes announce(4 + 10, 0);
    base::store_le(announce.data(), static_cast<std::uint32_t>(budget));
    std::vector<quic::SendStream> senders;
    for (int i = 0; i < 5; ++i) {
      auto s = co_await stream_with(*w, announce);
      senders.push_back(std::move(s.first));
      tx.try_send(IncomingLane(std::move(s.second), D));
    }
    // The merger starts the readers as it waits for frames.
    auto waiting = base::spawn(ex, [&]() -> base::Awaitable<void> { (void)co_await m.next_frame(); });
    co_await sleep(100ms);
    EXPECT_EQ(shared.budget->available(), 0u) << "three readers hold the whole budget, two wait";
    // Ending the streams frees it all.
    for (auto& s : senders) s.reset(0);
    for (int i = 0; i < 100 && shared.budget->available() != 3 * budget; ++i) co_await sleep(5ms);
    EXPECT_EQ(shared.budget->available(), 3 * budget);
  });
}

}  // namespace
}  // namespace quillet::link::merge
