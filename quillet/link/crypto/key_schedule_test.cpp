/*
 * Runs whole handshakes in memory and checks that what one peer seals under its derived keys, the
 * other can open. handshake() yields both ends' secrets, derive_lane_keys consumes each, and
 * connected() then probes a pair of channels, while sealed_with() compares two keys by their
 * output. Other tests pin the exact strings and numbers that two peers must agree on, such as
 * label text and safety codes.
 */
#include "quillet/link/crypto/key_schedule.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "quillet/base/bytes.hpp"
#include "quillet/link/crypto/labels.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"

namespace quillet::link::crypto {
namespace {

struct Session {
  SessionSecrets controller;
  SessionSecrets host;
};

// Finishes both ends of one handshake, the initiator as Controller and the responder as Host, so
// the two records hold the same k1 and k2 and differ in side and remote static key.
Session handshake(std::uint32_t pattern = 1) {
  auto pair = testing::make_pair(testing::PairOptions{.pattern = pattern});
  EXPECT_TRUE(pair);
  EXPECT_TRUE(testing::run(*pair));
  auto c = finish_handshake(pair->initiator, HandshakeSide::Controller);
  auto h = finish_handshake(pair->responder, HandshakeSide::Host);
  EXPECT_TRUE(c && h);
  return {std::move(*c), std::move(*h)};
}

// True when what `from` seals, `to` opens (twice, to see the counters move).
bool connected(ChannelKeys& from, ChannelKeys& to) {
  for (int i = 0; i < 2; ++i) {
    // Sealing and opening work in place, so each round needs a fresh plaintext buffer.
    Bytes b{1, 2, 3};
    if (!seal(from.seal, b, 0) || !open(to.open, b)) return false;
  }
  return true;
}

// Stands in for comparing keys directly: every call starts from a new SealState, so the same
// plaintext gives the same bytes when the keys are equal.
Bytes sealed_with(AesGcmKey key, const Bytes& plaintext) {
  SealState st{std::move(key)};
  Bytes b = plaintext;
  EXPECT_TRUE(seal(st, b, 0));
  return b;
}

TEST(KeySchedule, BothSidesMeet) {
  auto s = handshake();
  EXPECT_EQ(s.controller.safety_code, s.host.safety_code);
  EXPECT_EQ(s.controller.safety_code.size(), 7u);
  EXPECT_EQ(s.controller.handshake_hash, s.host.handshake_hash);
  // Each side holds the other's public key: seed 100 belongs to the host and seed 1 to the
  // controller.
  EXPECT_EQ(s.controller.remote_static, *x25519_public_key(testing::key_from_seed(100)));
  EXPECT_EQ(s.host.remote_static, *x25519_public_key(testing::key_from_seed(1)));

  auto c = derive_lane_keys(std::move(s.controller));
  auto h = derive_lane_keys(std::move(s.host));
  EXPECT_TRUE(connected(c.control, h.control) && connected(h.control, c.control));
  EXPECT_TRUE(connected(c.bulk, h.bulk) && connected(h.bulk, c.bulk));
  for (std::size_t n = 0; n < 4; ++n) EXPECT_TRUE(connected(c.video[n], h.video[n]) && connected(h.video[n], c.video[n]));
  EXPECT_TRUE(connected(c.audio, h.audio) && connected(h.audio, c.audio));
  EXPECT_TRUE(connected(c.control_datagrams, h.control_datagrams) &&
              connected(h.control_datagrams, c.control_datagrams));
  // The controller's files_own and the host's files_peer both come from k1, and the opposite pair
  // from k2.
  EXPECT_EQ(c.files_own, h.files_peer);
  EXPECT_EQ(c.files_peer, h.files_own);
  EXPECT_FALSE(c.files_own == c.files_peer);
  EXPECT_EQ(c.safety_code, h.safety_code);
}

TEST(KeySchedule, EveryChannelHasItsOwnKeyAndReceiveRule) {
  auto s = handshake(0);
  auto c = derive_lane_keys(std::move(s.controller));
  auto h = derive_lane_keys(std::move(s.host));
  // Crossed channels do not open each other.
  EXPECT_FALSE(connected(c.control, h.bulk));
  EXPECT_FALSE(connected(c.video[0], h.video[1]));
  EXPECT_FALSE(connected(c.audio, h.control_datagrams));
  // A sending key is not the receiving key of the same side.
  EXPECT_FALSE(connected(c.control, c.control));

  // The guard types are checked directly because connected() sends in order, without repeats, and
  // would not tell a strict guard from a windowed one.
  EXPECT_TRUE(std::holds_alternative<ReplayGuard::Strict>(c.control.open.guard.state()));
  EXPECT_TRUE(std::holds_alternative<ReplayGuard::Strict>(c.bulk.open.guard.state()));
  for (auto& v : c.video) EXPECT_TRUE(std::holds_alternative<ReplayGuard::Window>(v.open.guard.state()));
  EXPECT_TRUE(std::holds_alternative<ReplayGuard::Window>(c.audio.open.guard.state()));
  EXPECT_TRUE(std::holds_alternative<ReplayGuard::Window>(c.control_datagrams.open.guard.state()));
}

TEST(KeySchedule, VideoLanesUseTheLabelWithASpaceAndDigit) {
  auto s = handshake();
  // A copy is kept because derive_lane_keys resets k1 and k2 in the record it consumes.
  const SessionSecrets secrets = s.controller;
  auto keys = derive_lane_keys(std::move(s.controller));
  const Bytes plain{9, 9, 9};
  const std::string video1 = std::string(labels::kVideo) + " 1";
  // The bare label has 13 characters; the space and the digit make 15.
  ASSERT_EQ(video1.size(), 15u);
  EXPECT_EQ(sealed_with(derive_lane_key(secrets, true, label_bytes(video1)), plain),
            sealed_with(std::move(keys.video[1].seal.key), plain));
  EXPECT_EQ(sealed_with(derive_lane_key(secrets, true, label_bytes(labels::kVideo)), plain),
            sealed_with(std::move(keys.video[0].seal.key), plain));
}

// Reading the record after the move is deliberate: derive_lane_keys assigns k1 and k2 afresh after
// moving from it, so both have a known value.
TEST(KeySchedule, ConsumedSecretsAreWiped) {
  auto s = handshake();
  auto keys = derive_lane_keys(std::move(s.controller));
  EXPECT_EQ(s.controller.k1, Key32());
  EXPECT_EQ(s.controller.k2, Key32());
}

TEST(KeySchedule, TwoSessionsBetweenTheSamePeersShareNothing) {
  auto a = handshake();
  auto b = handshake();
  EXPECT_NE(a.controller.handshake_hash, b.controller.handshake_hash);
  auto ka = derive_lane_keys(std::move(a.controller));
  // One session's controller is paired with the other's host, the two ends that would match if the
  // sessions shared keys.
  auto kb = derive_lane_keys(std::move(b.host));
  EXPECT_FALSE(connected(ka.control, kb.control));
  EXPECT_FALSE(ka.files_own == kb.files_peer);
}

TEST(SafetyCode, ReadsEightBytesLittleEndian) {
  // Reference values from an independent HKDF-SHA256; reading only four
  // bytes would give 704-067, 908-287 and 852-876.
  std::array<std::uint8_t, 32> h;
  std::iota(h.begin(), h.end(), 0);
  EXPECT_EQ(safety_code(h), "712-131");
  h.fill(0);
  EXPECT_EQ(safety_code(h), "197-567");
  h.fill(0xff);
  EXPECT_EQ(safety_code(h), "154-124");
}

TEST(SafetyCode, KeepsLeadingZeros) {
  EXPECT_EQ(format_safety_code(42), "000-042");
  // 7 splits into 0 and 7, and each half is padded to three digits on its own.
  EXPECT_EQ(format_safety_code(7), "000-007");
  EXPECT_EQ(format_safety_code(123456), "123-456");
  EXPECT_EQ(format_safety_code(999999), "999-999");
}

TEST(FinishHandshake, NeedsThePeersStaticKey) {
  // An XX responder has not learnt the initiator's key before message 3.
  auto pair = testing::make_pair(testing::PairOptions{.pattern = 1});
  ASSERT_TRUE(pair);
  // No handshake message has been run, so this stops at the first check in finish_handshake,
  // before the hash or the split keys are read.
  auto r = finish_handshake(pair->responder, HandshakeSide::Host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the peer has no static key");
}

TEST(FetchKey, InfoIsTheLabelSpaceAndDecimalNumber) {
  Key32 base = testing::key_from_seed(50);
  // The last number is the largest 32-bit value, which would come out as -1 if it were formatted
  // as signed.
  for (auto [fetch, text] : std::vector<std::pair<std::uint32_t, std::string>>{
           {0, "0"}, {7, "7"}, {70, "70"}, {4294967295u, "4294967295"}}) {
    const std::string info = std::string(labels::kFetch) + " " + text;
    EXPECT_EQ(fetch_key_bytes(base, fetch), hkdf_sha256(base.span(), base.span(), label_bytes(info))) << fetch;
  }
  // 7 and 70 share their first digit, so this shows that the whole number reaches the info.
  EXPECT_FALSE(fetch_key_bytes(base, 7) == fetch_key_bytes(base, 70));

  // The server seals with its files_own, the asker opens with its files_peer.
  auto s = handshake();
  auto c = derive_lane_keys(std::move(s.controller));
  auto h = derive_lane_keys(std::move(s.host));
  // Here the host serves fetch 3 and the controller asks for it; both secrets come from k2, so the
  // derived keys match.
  SealState server{derive_fetch_key(h.files_own, 3)};
  OpenState asker{derive_fetch_key(c.files_peer, 3), ReplayGuard::strict()};
  Bytes frame{1, 2};
  ASSERT_TRUE(seal(server, frame, 0));
  EXPECT_TRUE(open(asker, frame));
}

}  // namespace
}  // namespace quillet::link::crypto
