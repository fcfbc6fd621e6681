// Lane writers over a loopback QUIC connection: what they seal and write,
// how they end, and a stalled lane on a manual clock.
#include "quillet/link/queue/writer.hpp"

#include <map>

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::queue {
namespace {

using namespace quic::test;
namespace asio = boost::asio;
using proto::HostFrame;
using proto::LaneKind;

// The peers are declared first so that the connections, destroyed in reverse order, go before the
// endpoints they came from.
struct Loopback {
  Peer client, server;
  quic::Connection out, in;
};

// Connects a client to a server over loopback, into `l`.
asio::awaitable<bool> connect_pair(asio::any_io_executor ex, Loopback& l, quic::TransportConfig client_t,
                                   quic::TransportConfig server_t) {
  l.client = Peer::make(ex);
  l.server = Peer::make(ex);
  l.server.serve(server_t);
  const auto dial = l.client.dial_config(l.server.cert.fingerprint, client_t);
  // Both sides are awaited together, since accepting can't complete until the client connects.
  auto [c, s] = co_await (l.client.endpoint->connect(l.server.address, dial) && accept_one(*l.server.endpoint));
  if (!c || !s) co_return false;
  l.out = std::move(*c);
  l.in = std::move(*s);
  co_return true;
}

// The same seed gives the same key, so opener(n) reads what sealer(n) wrote; the tests use 1 for
// Control and 2 for Bulk.
crypto::SealState sealer(std::uint8_t seed) { return {crypto::AesGcmKey(crypto::testing::key_from_seed(seed)), 0}; }
crypto::OpenState opener(std::uint8_t seed) { return {crypto::AesGcmKey(crypto::testing::key_from_seed(seed))}; }

// An unsealed frame as a producer queues it: a 4-byte little-endian length, then the body. "one"
// gives 7 bytes with a prefix of 3.
HostFrame frame(LaneKind lane, std::string_view text) {
  HostFrame f{QueueKind::Plain, 0, lane, {}};
  f.frame.resize(4 + text.size());
  base::store_le(f.frame.data(), static_cast<std::uint32_t>(text.size()));
  std::ranges::copy(text, f.frame.begin() + 4);
  return f;
}

// The opened bodies of a whole stream of sealed frames.
std::vector<std::string> open_all(const Bytes& stream, crypto::OpenState& open) {
  std::vector<std::string> out;
  // The prefix read here is that of the sealed body, so it covers the seal's growth: "one" has 3
  // bytes before sealing and 23 after, and the next frame starts 27 bytes on. One OpenState goes
  // through the whole stream in order.
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const auto n = base::load_le<std::uint32_t>(stream.data() + at);
    Bytes body(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
               stream.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
    EXPECT_TRUE(crypto::open_frame(open, body));
    out.emplace_back(body.begin(), body.end());
  }
  return out;
}

struct Recorder : DirectCopies {
  std::vector<crypto::SharedBytes> copies;
  void send_direct(crypto::SharedBytes f) override { copies.push_back(std::move(f)); }
};

TEST(SessionQueueWriter, TheLastHandleGoneSendsWhatIsQueuedThenFinishesBothLanes) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = std::make_unique<Loopback>();
    CO_ASSERT(co_await connect_pair(ex, *pair, {}, {}));
    auto queue = std::make_shared<SendQueue>(ex);
    std::optional<SendHandle> handle{SendHandle(queue)};
    for (auto text : {"one", "two", "three"}) CO_ASSERT(handle->push(frame(LaneKind::control(), text)));
    CO_ASSERT(handle->push(frame(LaneKind::bulk(), "big")));

    auto direct = std::make_shared<Recorder>();
    std::vector<base::TaskHandle> writers;
    std::vector<std::optional<base::Result<void>>> results(2);
    for (std::size_t lane : {kControlQueue, kBulkQueue}) {
      auto stream = co_await pair->out.open_uni();
      CO_ASSERT_OK(stream);
      writers.push_back(base::spawn(ex, [&, lane, s = std::move(*stream)]() mutable -> base::Awaitable<void> {
        results[lane] = co_await session_queue_writer(queue, lane, std::move(s), sealer(lane == 0 ? 1 : 2),
                                                      direct);
      }));
    }
    handle.reset();  // the streams end once their frames are out
    // Sorted by stream id. The Control stream was opened first and has the lower id, so it comes
    // first here whatever order the two are accepted in.
    std::map<std::int64_t, Bytes> streams;
    for (int i = 0; i < 2; ++i) {
      auto in = co_await pair->in.accept_uni();
      CO_ASSERT_OK(in);
      // Returns only once the stream has ended, so it also shows that the writer got as far as
      // finishing it.
      auto all = co_await in->read_to_end(1 << 20);
      CO_ASSERT_OK(all);
      streams[in->id()] = *all;
    }
    auto control_open = opener(1), bulk_open = opener(2);
    EXPECT_EQ(open_all(streams.begin()->second, control_open), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(open_all(std::next(streams.begin())->second, bulk_open), (std::vector<std::string>{"big"}));
    for (auto& r : results) CO_ASSERT(r && *r);
    // Each Control frame also went to the direct path, sealed; Bulk never does.
    CO_ASSERT(direct->copies.size() == 3);
    // A fresh opener, since control_open has already gone through these frames and the copies
    // begin again at the first.
    auto copy_open = opener(1);
    Bytes copies;
    for (auto& c : direct->copies) copies.insert(copies.end(), c->begin(), c->end());
    EXPECT_EQ(open_all(copies, copy_open), (std::vector<std::string>{"one", "two", "three"}));
  });
}

TEST(SessionQueueWriter, AFrameNotWrittenWithinTenSecondsStallsTheLaneAndClosesIt) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    quic::TransportConfig small_send, small_receive;
    // The 1 MiB frame below is far larger than these two windows together, 96 KiB, so its write
    // can't complete while the peer doesn't read.
    small_send.send_window = 64 * 1024;
    small_receive.stream_receive_window = 32 * 1024;
    auto pair = std::make_unique<Loopback>();
    CO_ASSERT(co_await connect_pair(ex, *pair, small_send, small_receive));
    base::ManualClock clock;
    auto queue = std::make_shared<SendQueue>(ex);
    // Stays alive to the end, so the lane is ended by the writer's failure and not by a lost
    // handle.
    SendHandle handle(queue);
    CO_ASSERT(handle.push(frame(LaneKind::bulk(), std::string(1 << 20, 'x'))));
    auto stream = co_await pair->out.open_uni();
    CO_ASSERT_OK(stream);
    std::optional<base::Result<void>> result;
    auto writer = base::spawn(ex, [&, s = std::move(*stream)]() mutable -> base::Awaitable<void> {
      result = co_await session_queue_writer(queue, kBulkQueue, std::move(s), sealer(2), nullptr, clock);
    });
    // The peer never reads: the write waits for the window.
    co_await sleep(100ms);
    EXPECT_FALSE(result);
    // One nanosecond short of the limit, then exactly at it: the timeout must fire at 10 s and not
    // before. The real sleeps only give the executor time to run.
    clock.advance(kFrameWriteLimit - 1ns);
    co_await sleep(20ms);
    EXPECT_FALSE(result);
    clock.advance(1ns);
    // The timeout, the reset and the return need some turns of the executor, so this waits up to
    // about 500 ms for the result.
    for (int i = 0; i < 100 && !result; ++i) co_await sleep(5ms);
    CO_ASSERT(result && !*result);
    EXPECT_EQ(result->error().message(), "session writer stalled");
    // Eight bytes fit the budget and the FIFO is empty, so only the closed lane can refuse them.
    auto refused = handle.push(frame(LaneKind::bulk(), "late"));
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error(), SendError::Closed);
  });
}

}  // namespace
}  // namespace quillet::link::queue
