#include "tools/connect/decoding.hpp"

#include <gtest/gtest.h>

#include "quillet/app/host/pipeline/video_packet.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/paths/ack_slots.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::tools::connect {
namespace {

namespace asio = boost::asio;
using namespace link::quic::test;
using CD = proto::ControllerDatagram;
namespace crypto = link::crypto;

crypto::Key32 datagram_key() { return crypto::testing::key_from_seed(11); }

// A video packet of stream 0 as the session hands it over: a frame
// predicted from the one before, which no decoder can take first.
Bytes predicted_packet(std::uint32_t seq) {
  Bytes p = pipeline::video_packet({.seq = seq, .width = 64, .height = 64, .reference = seq - 1}, Bytes(40, 0x11));
  p.erase(p.begin(), p.begin() + 4);  // the frame length
  return p;
}

// The host's send window moves only with acknowledgements: a stream that
// drops frames while it waits for a keyframe must still acknowledge them,
// or the host could never send the keyframe it asks for.
TEST(Decoding, EveryVideoPacketIsAcknowledgedAsItArrivesEvenOneThatIsDropped) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex);
    Peer b = Peer::make(ex);
    b.serve();
    auto [out, in] = co_await (a.endpoint->connect(b.address, a.dial_config(b.cert.fingerprint)) && accept_one(*b.endpoint));
    CO_ASSERT(out && in);
    auto session = link::paths::SessionShared::create(ex, *out);
    auto sealer = std::make_shared<link::paths::DatagramSealer>(42, crypto::SealState{crypto::AesGcmKey(datagram_key())});
    crypto::OpenState open{crypto::AesGcmKey(datagram_key()), crypto::ReplayGuard::window()};

    auto config = std::make_shared<link::controller::ControllerConfig>(link::controller::ControllerConfig{
        link::relay::RelayServer{"no-port-here", "desk", "TestOS", link::relay::FixedPin{}}});
    auto shared = std::make_shared<link::controller::ControllerShared>(link::controller::ControllerShared::Parts{
        ex, config, std::make_shared<link::console::testing::RecordingObserver>(), {}, nullptr});
    link::controller::SessionEntry entry;
    entry.acks = std::make_shared<link::controller::AckTable>();
    entry.acks->streams[0].unacked = {{7, 700}, {8, 800}};  // as the receive loop noted their arrivals
    entry.acks->streams[0].last_seq = 8;
    entry.ack_slots = link::paths::AckSlots::create(ex, session, sealer);
    entry.commands = link::controller::CommandQueue::create(ex);
    auto commands = entry.commands;
    shared->insert_session(1, std::move(entry));

    auto decoding = std::make_shared<Decoding>(ex, Decoding::Options{});
    decoding->attach(shared, 1);
    for (std::uint32_t seq : {7u, 8u}) {
      decoding->hand(predicted_packet(seq));
      // Acknowledged at once, though the decoder, still without a keyframe, drops it.
      auto d = co_await base::with_timeout(base::system_clock(), 5s, in->read_datagram());
      CO_ASSERT_OK(d);
      EXPECT_EQ(link::paths::open_controller_datagram(open, *d), (CD{CD::Ack{seq, seq * 100ull, 0}}));
    }
    // The worker's keyframe request comes back to the session.
    for (int i = 0; i < 200 && commands->entries() == 0; ++i) {
      co_await asio::steady_timer(ex, 10ms).async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(commands->entries(), 1u);
    decoding->stop();
  });
}

}  // namespace
}  // namespace quillet::tools::connect
