/*
 * Tests the handshake through its public interface, first with complete runs of each pattern and
 * then with one thing wrong at a time, checking which side notices and at which message. make_pair
 * builds both sides and testing::run drives them to the end, while tests that alter or withhold
 * something pass the messages by hand. The pairs use seed 1 for the initiator's static key, seed
 * 100 for the responder's, seed 200 for the pre-shared key and {1, 2, 3} as prologue, so a test
 * that rebuilds one side must repeat those values.
 */
#include "quillet/link/crypto/noise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "quillet/link/crypto/testing/handshake_pair.hpp"

namespace quillet::link::crypto {
namespace {

using testing::HandshakePair;
using testing::key_from_seed;
using testing::make_pair;
using testing::PairOptions;

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(NoiseParams, NamesEachPatternAndRefusesOthers) {
  // Spelled out in full because a typo in a name would go unnoticed in the round trips: both sides
  // would hash the same wrong name and still agree.
  EXPECT_EQ(noise_params(0)->protocol_name, "Noise_IK_25519_ChaChaPoly_BLAKE2s");
  EXPECT_EQ(noise_params(1)->protocol_name, "Noise_XX_25519_ChaChaPoly_BLAKE2s");
  EXPECT_EQ(noise_params(2)->protocol_name, "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s");
  auto unknown = noise_params(7);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported handshake pattern Unknown(7)");
}

TEST(NoiseBuffer, IsZeroFilledAndSized) {
  const auto b = alloc_handshake_buffer();
  // A literal rather than the constant, so that changing the constant fails the test.
  EXPECT_EQ(b.size(), 16384u);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; }));
}

class NoiseRoundTrip : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(NoiseRoundTrip, BothSidesAgreeOnEverything) {
  auto pair = make_pair(PairOptions{.pattern = GetParam()});
  ASSERT_TRUE(pair) << pair.error().chain_text();
  ASSERT_TRUE(testing::run(*pair)) << "handshake failed";
  const std::size_t messages = GetParam() == 0 ? 2 : 3;
  ASSERT_EQ(pair->payloads_read.size(), messages);
  for (std::size_t i = 0; i < messages; ++i) EXPECT_EQ(text(pair->payloads_read[i]), "payload " + std::to_string(i));

  auto& i = pair->initiator;
  auto& r = pair->responder;
  // Equal hashes mean both sides saw the same transcript: name, prologue, keys and payloads.
  EXPECT_TRUE(std::ranges::equal(i.handshake_hash(), r.handshake_hash()));
  auto ik = i.split();
  auto rk = r.split();
  ASSERT_TRUE(ik && rk);
  EXPECT_EQ(ik->first, rk->first);
  EXPECT_EQ(ik->second, rk->second);
  // Each direction needs a key of its own, or both sides would encrypt under the same key and
  // nonces.
  EXPECT_FALSE(ik->first == ik->second);
  // With XX these keys are learnt from the messages; with IK the initiator holds the responder's
  // key from the start.
  EXPECT_TRUE(std::ranges::equal(*i.remote_static(), *x25519_public_key(key_from_seed(100))));
  EXPECT_TRUE(std::ranges::equal(*r.remote_static(), *x25519_public_key(key_from_seed(1))));
}

INSTANTIATE_TEST_SUITE_P(Patterns, NoiseRoundTrip, ::testing::Values(0u, 1u, 2u));

TEST(NoiseHandshake, AKnownStaticPublicKeyIsUsedAsGiven) {
  for (bool right : {true, false}) {
    auto pair = make_pair(PairOptions{.pattern = 1});
    ASSERT_TRUE(pair);
    // Same prologue and private key as the responder it replaces, so the public half is the only
    // difference.
    NoiseConfig rc{*noise_params(1), false, {1, 2, 3}, key_from_seed(100)};
    // In the wrong case the responder announces the key of seed 101 but computes with the private
    // key of seed 100. The initiator can still decrypt that static key, but its ES result differs
    // and the payload tag of message 2 fails.
    rc.local_static_public = *x25519_public_key(key_from_seed(right ? 100 : 101));
    pair->responder = std::move(*NoiseHandshake::create(std::move(rc)));
    // A public key that is not the private key's own makes the peer fail.
    EXPECT_EQ(testing::run(*pair).has_value(), right);
  }
}

// Any changed bit of any message is caught by the side that reads it, and the
// handshake stays failed afterwards.
TEST(NoiseHandshake, AlteredMessagesFailTheReader) {
  for (std::uint32_t pattern : {0u, 1u, 2u}) {
    const int messages = pattern == 0 ? 2 : 3;
    for (int bad = 0; bad < messages; ++bad) {
      // The first byte belongs to the ephemeral key, or in message 3 to the encrypted static key.
      // The last byte is part of the payload's tag, except in XX message 1, which is just the
      // 32-byte key.
      for (bool flip_first : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "pattern " << pattern << " message " << bad << " first " << flip_first);
        auto pair = make_pair(PairOptions{.pattern = pattern});
        ASSERT_TRUE(pair);
        auto buf = alloc_handshake_buffer();
        auto out = alloc_handshake_buffer();
        // Messages before the altered one pass through untouched, to bring both sides to the right
        // state.
        for (int m = 0; m <= bad; ++m) {
          auto& writer = m % 2 == 0 ? pair->initiator : pair->responder;
          auto& reader = m % 2 == 0 ? pair->responder : pair->initiator;
          auto n = writer.write_message({}, buf);
          ASSERT_TRUE(n);
          if (m == bad) {
            buf[flip_first ? 0 : *n - 1] ^= 0x01;
            // The first message of XX is a bare ephemeral key without a tag: a
            // changed key only shows once the responder's answer is read.
            if (pattern == 1 && m == 0) {
              ASSERT_TRUE(reader.read_message(std::span(buf).first(*n), out));
              auto n2 = reader.write_message({}, buf);
              ASSERT_TRUE(n2);
              // The initiator hashed the key it sent and the responder the altered one, so the
              // encrypted static key in the answer fails its tag.
              EXPECT_FALSE(writer.read_message(std::span(buf).first(*n2), out));
              EXPECT_TRUE(writer.failed());
              break;
            }
            EXPECT_FALSE(reader.read_message(std::span(buf).first(*n), out));
            EXPECT_TRUE(reader.failed());
            EXPECT_FALSE(reader.finished());
            // The failed flag is checked before anything else, so it alone is enough to refuse
            // this write.
            EXPECT_FALSE(reader.write_message({}, buf));
          } else {
            ASSERT_TRUE(reader.read_message(std::span(buf).first(*n), out));
          }
        }
      }
    }
  }
}

TEST(NoiseHandshake, DifferentProloguesFailWhereTheFirstKeyIsUsed) {
  // IK and XXpsk3 mix a key into message 1, so the responder notices; XX only
  // when the initiator reads message 2.
  for (std::uint32_t pattern : {0u, 2u, 1u}) {
    SCOPED_TRACE(pattern);
    // Only the responder's prologue differs, in its last byte. It enters h but is never sent, so
    // the mismatch stays hidden until the first tag is checked.
    auto pair = make_pair(PairOptions{.pattern = pattern, .responder_prologue = {1, 2, 4}});
    ASSERT_TRUE(pair);
    auto r = testing::run(*pair);
    ASSERT_FALSE(r);
    // The helper counts messages from 1 in its error text, unlike the loops in this file, which
    // count from 0.
    EXPECT_NE(r.error().chain_text().find(pattern == 1 ? "reading message 2" : "reading message 1"),
              std::string::npos)
        << r.error().chain_text();
  }
}

TEST(NoiseHandshake, IkWithAChangedResponderKeyFailsAtTheResponder) {
  auto params = *noise_params(0);
  NoiseConfig ic{params, true, {}, key_from_seed(1)};
  // The initiator expects seed 100 while the responder holds seed 101. They start from different
  // hashes and get different ES results, so the responder can't decrypt the initiator's static
  // key.
  ic.remote_static = *x25519_public_key(key_from_seed(100));
  NoiseConfig rc{params, false, {}, key_from_seed(101)};
  auto i = NoiseHandshake::create(std::move(ic));
  auto r = NoiseHandshake::create(std::move(rc));
  ASSERT_TRUE(i && r);
  auto buf = alloc_handshake_buffer();
  auto out = alloc_handshake_buffer();
  auto n = i->write_message({}, buf);
  ASSERT_TRUE(n);
  EXPECT_FALSE(r->read_message(std::span(buf).first(*n), out));
}

TEST(NoiseHandshake, IkInitiatorNeedsTheResponderKey) {
  // No remote_static is given, and creation itself refuses, before any message exists.
  auto h = NoiseHandshake::create(NoiseConfig{*noise_params(0), true, {}, key_from_seed(1)});
  ASSERT_FALSE(h);
}

TEST(NoiseHandshake, Psk3NeedsTheSameKeyByTheThirdMessage) {
  // The pre-shared key is mixed in just before the payload of message 3, so that payload's tag is
  // the first one a wrong key can break.
  auto wrong = make_pair(PairOptions{.pattern = 2, .initiator_psk = key_from_seed(201)});
  ASSERT_TRUE(wrong);
  auto r = testing::run(*wrong);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain_text().find("reading message 3"), std::string::npos) << r.error().chain_text();

  // The controller learns its key only after message 2: a key set late works,
  // a key never set stops message 3.
  for (bool set_late : {true, false}) {
    auto pair = make_pair(PairOptions{.pattern = 2});
    ASSERT_TRUE(pair);
    // An initiator without a pre-shared key, otherwise the same as the one it replaces.
    NoiseConfig ic{*noise_params(2), true, {1, 2, 3}, key_from_seed(1)};
    pair->initiator = std::move(*NoiseHandshake::create(std::move(ic)));
    auto buf = alloc_handshake_buffer();
    auto out = alloc_handshake_buffer();
    // Neither of the first two messages has a PSK token, so both must succeed while the key is
    // still absent.
    for (int m = 0; m < 2; ++m) {
      auto& w = m == 0 ? pair->initiator : pair->responder;
      auto& rd = m == 0 ? pair->responder : pair->initiator;
      auto n = w.write_message({}, buf);
      ASSERT_TRUE(n && rd.read_message(std::span(buf).first(*n), out));
    }
    if (set_late) pair->initiator.set_psk(key_from_seed(200));
    auto n = pair->initiator.write_message({}, buf);
    if (!set_late) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), "the pre-shared key is missing");
      continue;
    }
    ASSERT_TRUE(n);
    EXPECT_TRUE(pair->responder.read_message(std::span(buf).first(*n), out));
    EXPECT_TRUE(pair->initiator.finished() && pair->responder.finished());
  }
}

TEST(NoiseHandshake, RefusesMisuseAndOddSizes) {
  auto pair = make_pair(PairOptions{.pattern = 1});
  ASSERT_TRUE(pair);
  auto buf = alloc_handshake_buffer();
  auto out = alloc_handshake_buffer();
  // The responder cannot write first, nor the initiator read first.
  EXPECT_FALSE(pair->responder.write_message({}, buf));

  // Each case takes a new pair, because a refused call leaves its handshake failed for good.
  auto pair2 = make_pair(PairOptions{.pattern = 1});
  ASSERT_TRUE(pair2);
  // A payload that leaves no room in the 16384-byte buffer.
  std::vector<std::uint8_t> big(kHandshakeBufferSize);
  // The ephemeral key takes the first 32 bytes, which leaves 16352 for a payload of 16384.
  EXPECT_FALSE(pair2->initiator.write_message(big, buf));

  // A message shorter than an ephemeral key.
  auto pair3 = make_pair(PairOptions{.pattern = 1});
  ASSERT_TRUE(pair3);
  // One byte short of a key. The length is checked before the bytes are used, so the contents of
  // `buf` don't matter.
  EXPECT_FALSE(pair3->responder.read_message(std::span(buf).first(31), out));

  // A payload that does not fit the reader's buffer.
  auto pair4 = make_pair(PairOptions{.pattern = 1});
  ASSERT_TRUE(pair4);
  std::vector<std::uint8_t> payload(100, 7);
  // No key exists yet in XX message 1, so the payload travels as it is and the message is 32 + 100
  // = 132 bytes.
  auto n = pair4->initiator.write_message(payload, buf);
  ASSERT_TRUE(n);
  std::vector<std::uint8_t> small(50);
  // The reader refuses the message instead of cutting the payload down to 50 bytes.
  EXPECT_FALSE(pair4->responder.read_message(std::span(buf).first(*n), small));

  // Split before the end.
  EXPECT_FALSE(pair4->initiator.split());
}

TEST(NoiseHandshake, ALowOrderEphemeralFromThePeerIsRefused) {
  auto pair = make_pair(PairOptions{.pattern = 1});
  ASSERT_TRUE(pair);
  auto buf = alloc_handshake_buffer();
  auto out = alloc_handshake_buffer();
  auto n = pair->initiator.write_message({}, buf);
  ASSERT_TRUE(n);
  ASSERT_TRUE(pair->responder.read_message(std::span(buf).first(*n), out));
  auto m = pair->responder.write_message({}, buf);
  ASSERT_TRUE(m);
  // Overwrites the responder's ephemeral key, which opens message 2.
  std::fill_n(buf.begin(), 32, 0);  // the all-zero point has order 4
  // EE follows directly after E, so the key exchange refuses the point before any tag is checked.
  // The altered bytes would also have broken the next tag.
  EXPECT_FALSE(pair->initiator.read_message(std::span(buf).first(*m), out));
}

}  // namespace
}  // namespace quillet::link::crypto
