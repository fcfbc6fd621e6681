// Control datagrams: sizes and limits when sealing, and the receive rules.
#include "quillet/link/paths/datagram.hpp"

#include <gtest/gtest.h>

#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"

namespace quillet::link::paths {
namespace {

using CD = proto::ControllerDatagram;
using HD = proto::HostDatagram;

crypto::Key32 key() { return crypto::testing::key_from_seed(5); }
// Each call starts with an empty replay window, so what one opener has accepted does not affect
// the next.
crypto::OpenState opener() { return crypto::OpenState{crypto::AesGcmKey(key()), crypto::ReplayGuard::window()}; }

TEST(ControlDatagrams, SealingSizesAndLimits) {
  // The eight bytes of the session id all differ, so a wrong byte order would show in the check
  // below.
  DatagramSealer sealer(0x1122334455667788, crypto::SealState{crypto::AesGcmKey(key())});
  auto ping = seal_controller_datagram(sealer, CD{CD::Ping{0}});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->size(), 9u + 4 + crypto::kSealOverhead);
  EXPECT_EQ(base::load_le<std::uint64_t>(ping->data()), 0x1122334455667788u);
  EXPECT_EQ((*ping)[8], kControlDatagram);
  auto open = opener();
  // Opening works in place, so it is done on a copy.
  Bytes copy = *ping;
  auto payload = crypto::open(open, std::span(copy).subspan(kDatagramHeader));
  ASSERT_TRUE(payload);
  EXPECT_EQ(Bytes(payload->begin(), payload->end()), (Bytes{0x82, 0x00, 0x81, 0x00}));

  // 976 bytes with the header go out (1,000 sealed); 977 do not.
  auto largest = sealer.seal(Bytes(967, 0));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), kDatagramLimit);
  auto too_large = sealer.seal(Bytes(968, 0));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "datagram payload too large");

  // A sealing failure is logged and nothing is sent.
  base::testing::LogCapture log("debug");
  // The counter starts at its highest value, so the very first seal is refused as exhausted.
  DatagramSealer spent(1, crypto::SealState{crypto::AesGcmKey(key()), ~std::uint64_t{0}});
  EXPECT_FALSE(seal_host_datagram(spent, HD{HD::Pong{1}}));
  EXPECT_EQ(log.lines_with("can't seal a control datagram: nonce counter exhausted").size(), 1u);
}

TEST(ControlDatagrams, ReceiveRules) {
  DatagramSealer sealer(9, crypto::SealState{crypto::AesGcmKey(key())});
  // Every call seals anew and uses up a counter of `sealer`, so no two datagrams made here are
  // identical.
  auto valid = [&] { return *seal_controller_datagram(sealer, CD{CD::Ack{7, 70, 2}}); };
  auto sealed_cbor = [&](Bytes cbor) { return *sealer.seal(cbor); };
  struct Case {
    const char* name;
    Bytes datagram;
    bool taken;
  };
  Bytes audio_kind = valid();
  // The clear header is not covered by the seal, so this datagram would still open; the kind check
  // alone refuses it.
  audio_kind[8] = kAudioDatagram;
  Bytes forged = valid();
  // Index 10 lies behind the 9-byte header, so the flipped bit damages the sealed part.
  forged[10] ^= 1;
  Bytes oversized = sealed_cbor(Bytes(967, 0));
  // The seal produced exactly 1,000 bytes, and one more makes 1,001.
  oversized.push_back(0);
  // The 9-byte case is filled with ones so that its kind byte reads as control. It passes the size
  // and kind checks and fails only at opening.
  const Case cases[] = {
      {"an acknowledgement", valid(), true},
      {"shorter than the header", Bytes(8, 0), false},
      {"a header and nothing sealed", Bytes(9, 1), false},
      {"1,001 bytes", oversized, false},
      {"another kind", audio_kind, false},
      {"fails to open", forged, false},
      {"an unknown variant", sealed_cbor({0x82, 0x05, 0x81, 0x00}), false},
      {"not an enum", sealed_cbor({0x81, 0x00}), false},
  };
  base::testing::LogCapture log("debug");
  for (const auto& c : cases) {
    // A fresh opener for each case keeps a refusal from being the replay window's doing.
    auto open = opener();
    Bytes d = c.datagram;
    auto got = open_controller_datagram(open, d);
    EXPECT_EQ(got.has_value(), c.taken) << c.name;
    if (got) {
      EXPECT_EQ(*got, (CD{CD::Ack{7, 70, 2}}));
    }
  }
  EXPECT_TRUE(log.lines_with("datagram").empty()) << "the receive rules are silent";

  // The second copy of a datagram, as the other path brings it, is dropped.
  auto open = opener();
  const Bytes pong = *seal_host_datagram(sealer, HD{HD::Pong{5}});
  // The first opening changes its buffer. A separate second copy is still intact, so its refusal
  // comes from the replay window and not from garbled bytes.
  Bytes first = pong, second = pong;
  EXPECT_EQ(open_host_datagram(open, first), (HD{HD::Pong{5}}));
  EXPECT_FALSE(open_host_datagram(open, second));
}

}  // namespace
}  // namespace quillet::link::paths
