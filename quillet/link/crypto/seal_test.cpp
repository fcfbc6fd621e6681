/*
 * Exercises sealing and opening end to end: the byte layout, the use of counters, the different
 * refusals and the state each one leaves behind. Most cases build a channel that pairs a sender
 * with a receiver under the same key, seal a few bytes, then open them unchanged, altered,
 * repeated or out of order. Opening overwrites its input, so cases that need a message twice keep
 * a copy of the sealed bytes.
 */
#include "quillet/link/crypto/seal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "quillet/base/bytes.hpp"

namespace quillet::link::crypto {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

Key32 test_key(std::uint8_t seed = 9) {
  Key32 k;
  // Byte i is seed * 7 + i, so the default seed 9 gives 63, 64 and so on up to 94, and another
  // seed gives another key.
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return k;
}

struct Channel {
  SealState seal{AesGcmKey(test_key())};
  OpenState open;
  explicit Channel(ReplayGuard guard) : open{AesGcmKey(test_key()), guard} {}

  // Seals a copy and spends one counter per call, so the order of calls fixes which counter a
  // message carries.
  Bytes sealed(const Bytes& plaintext) {
    Bytes b = plaintext;
    EXPECT_TRUE(crypto::seal(seal, b, 0));
    return b;
  }
};

std::uint64_t trailer_counter(const Bytes& b) {
  std::uint64_t v = 0;
  // Reads the last 8 bytes as little-endian, highest byte first: i = 8 picks b[size - 1] and i = 1
  // picks b[size - 8].
  for (std::size_t i = 8; i > 0; --i) v = (v << 8) | b[b.size() - 9 + i];
  return v;
}

TEST(SealFrame, TheOneByteConfirmationFrame) {
  Channel ch(ReplayGuard::strict());
  Bytes frame{0x01, 0x00, 0x00, 0x00, 0xA0};
  ASSERT_TRUE(seal_frame(ch.seal, frame));
  ASSERT_EQ(frame.size(), 4u + 1 + 16 + 8);
  // The length grows from 1 to 1 + 24 = 25, which is 0x19.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x19, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(std::all_of(frame.end() - 8, frame.end(), [](std::uint8_t c) { return c == 0; }));
  EXPECT_EQ(ch.seal.counter, 1u);

  // open_frame expects the body alone, so the 4-byte prefix is left out.
  Bytes body(frame.begin() + 4, frame.end());
  ASSERT_TRUE(open_frame(ch.open, body));
  EXPECT_EQ(body, Bytes{0xA0});
}

TEST(SealFrame, CountersRiseAndFramesShareWithoutCopies) {
  Channel ch(ReplayGuard::strict());
  for (std::uint64_t c = 0; c < 3; ++c) {
    Bytes frame{0x02, 0x00, 0x00, 0x00, 0xA1, 0x01};
    // Without this spare capacity the resize while sealing could move the storage, and the pointer
    // comparison below would fail.
    frame.reserve(frame.size() + kSealOverhead);
    const auto* before = frame.data();
    auto shared = seal_frame_to_bytes(ch.seal, std::move(frame));
    ASSERT_TRUE(shared);
    EXPECT_EQ((*shared)->data(), before);  // sealed where it was built
    EXPECT_EQ((**shared)[0], 26);
    EXPECT_EQ(trailer_counter(**shared), c);
  }
}

TEST(SealFrame, RefusesWhatIsNotAFrame) {
  Channel ch(ReplayGuard::strict());
  // In turn: shorter than the prefix, empty, and a prefix that claims 5 bytes where only 1
  // follows.
  for (Bytes frame : {Bytes{1, 0, 0}, Bytes{}, Bytes{5, 0, 0, 0, 1}}) {
    auto r = seal_frame(ch.seal, frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a frame");
  }
  EXPECT_EQ(ch.seal.counter, 0u);  // nothing was sealed
}

TEST(Seal, KeepsTheBytesBeforeTheOffsetAndDoesNotAuthenticateThem) {
  Channel ch(ReplayGuard::window());
  Bytes datagram{9, 8, 7, 6, 5, 4, 3, 2, 1, 'h', 'i'};
  ASSERT_TRUE(seal(ch.seal, datagram, 9));
  EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 9), (Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1}));
  datagram[0] ^= 0xff;  // the clear header is the reader's to validate
  auto plain = open(ch.open, std::span(datagram).subspan(9));
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), (Bytes{'h', 'i'}));
}

TEST(Seal, SealBytesHasNoPrefix) {
  Channel ch(ReplayGuard::strict());
  auto sealed = seal_bytes(ch.seal, Bytes{1, 2, 3});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 27u);
  auto plain = open(ch.open, *sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), (Bytes{1, 2, 3}));
}

TEST(Seal, StopsAtTheLastCounter) {
  // Starting at 2^64 - 2 leaves exactly one message before the refusal.
  SealState st{AesGcmKey(test_key()), kMax - 1};
  Bytes b{1};
  ASSERT_TRUE(seal(st, b, 0));
  EXPECT_EQ(trailer_counter(b), kMax - 1);
  EXPECT_EQ(st.counter, kMax);
  Bytes c{1};
  auto r = seal(st, c, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nonce counter exhausted");
  EXPECT_EQ(st.counter, kMax);
  // The refusal comes before the buffer is touched, so the byte is still in clear and no trailer
  // was added.
  EXPECT_EQ(c, Bytes{1});
}

TEST(Seal, AFailedCipherStillSpendsTheCounter) {
  SealState st;  // no key
  Bytes b{1, 2};
  auto r = seal(st, b, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "encryption failed");
  // The missing key is noticed only after the counter was taken.
  EXPECT_EQ(st.counter, 1u);
  // The 24 bytes added for the trailer have been cut off again.
  EXPECT_EQ(b.size(), 2u);
}

TEST(Open, ShortAndEmptyBodies) {
  Channel ch(ReplayGuard::strict());
  // One byte fewer than tag and counter need.
  Bytes b23(23, 0);
  EXPECT_EQ(open(ch.open, b23).error(), OpenError::Short);
  Bytes empty = ch.sealed({});
  ASSERT_EQ(empty.size(), 24u);
  auto plain = open(ch.open, empty);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

TEST(Open, StrictOrder) {
  Channel ch(ReplayGuard::strict());
  std::vector<Bytes> sealed;
  for (int i = 0; i < 4; ++i) sealed.push_back(ch.sealed({static_cast<std::uint8_t>(i)}));
  auto copy = [&](int i) { return sealed[static_cast<std::size_t>(i)]; };
  Bytes b;
  // The assignment yields an lvalue, which a span of mutable bytes needs, and gives each attempt
  // fresh ciphertext.
  EXPECT_TRUE(open(ch.open, b = copy(0)));
  EXPECT_TRUE(open(ch.open, b = copy(1)));
  EXPECT_EQ(open(ch.open, b = copy(1)).error(), OpenError::Reordered);
  // Message 3 arrives while 2 is expected. The refusal leaves the position at 2, so message 2
  // still opens below.
  EXPECT_EQ(open(ch.open, b = copy(3)).error(), OpenError::Reordered);
  EXPECT_EQ(std::get<ReplayGuard::Strict>(ch.open.guard.state()).expected, 2u);
  EXPECT_TRUE(open(ch.open, b = copy(2)));
}

TEST(Open, TamperingNeverLeaksPlaintextNorMovesTheGuard) {
  Channel ch(ReplayGuard::window());
  const Bytes plaintext{'s', 'e', 'c', 'r', 'e', 't'};
  const Bytes genuine = ch.sealed(plaintext);

  Bytes flipped = genuine;
  flipped[2] ^= 0x04;
  EXPECT_EQ(open(ch.open, flipped).error(), OpenError::Authentication);
  EXPECT_TRUE(std::all_of(flipped.begin(), flipped.begin() + 6, [](std::uint8_t c) { return c == 0; }));

  Bytes bad_tag = genuine;
  // Byte 6 is the first tag byte, right behind the six bytes of ciphertext.
  bad_tag[6] ^= 0x01;
  EXPECT_EQ(open(ch.open, bad_tag).error(), OpenError::Authentication);

  Bytes bad_counter = genuine;
  // This is the counter's lowest byte, so the counter reads 5 instead of 0. The window would take
  // 5, which leaves the refusal to the tag.
  bad_counter[bad_counter.size() - 8] = 5;  // another nonce: the tag no longer fits
  EXPECT_EQ(open(ch.open, bad_counter).error(), OpenError::Authentication);

  // None of the three failures recorded a counter, so the genuine message with counter 0 can still
  // be opened.
  EXPECT_EQ(std::get<ReplayGuard::Window>(ch.open.guard.state()).next, 0u);
  Bytes again = genuine;
  auto plain = open(ch.open, again);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), plaintext);
  Bytes replay = genuine;
  EXPECT_EQ(open(ch.open, replay).error(), OpenError::Reordered);
}

TEST(Open, WindowTakesLateMessagesOnce) {
  Channel ch(ReplayGuard::window());
  std::vector<Bytes> sealed;
  for (int i = 0; i < 5; ++i) sealed.push_back(ch.sealed({static_cast<std::uint8_t>(i)}));
  Bytes b;
  // Message 4 comes first and sets next to 5; the others then lie at d = 3, 1, 4 and 2, all with
  // clear bits.
  for (int i : {4, 1, 3, 0, 2}) EXPECT_TRUE(open(ch.open, b = sealed[static_cast<std::size_t>(i)])) << i;
  for (int i : {0, 4}) EXPECT_EQ(open(ch.open, b = sealed[static_cast<std::size_t>(i)]).error(), OpenError::Reordered);
}

TEST(OpenFrame, ShortensOrReportsTheReason) {
  Channel ch(ReplayGuard::strict());
  Bytes body = ch.sealed({1, 2, 3});
  ASSERT_TRUE(open_frame(ch.open, body));
  EXPECT_EQ(body, (Bytes{1, 2, 3}));

  struct Case {
    Bytes body;
    OpenError kind;
  };
  Bytes replay = ch.sealed({4});
  // Opening turns the original into plaintext, so the repeat needs its own copy.
  Bytes replay_copy = replay;
  ASSERT_TRUE(open_frame(ch.open, replay));
  // Carries counter 2, the one expected by then, so the guard lets it through and the tag decides.
  Bytes forged = ch.sealed({5});
  forged[0] ^= 1;
  for (auto& [b, kind] : std::vector<Case>{{Bytes(10), OpenError::Short},
                                           {replay_copy, OpenError::Reordered},
                                           {forged, OpenError::Authentication}}) {
    auto r = open_frame(ch.open, b);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().find<OpenError>(), nullptr);
    EXPECT_EQ(*r.error().find<OpenError>(), kind);
    EXPECT_EQ(r.error().message(), open_error_text(kind));
  }
  EXPECT_EQ(open_error_text(OpenError::Short), "a session frame is too short");
  EXPECT_EQ(open_error_text(OpenError::Reordered), "a session frame was dropped, reordered or replayed");
  EXPECT_EQ(open_error_text(OpenError::Authentication), "a session frame failed authentication");
}

TEST(AesGcmKey, KeysOfOtherSessionsDoNotOpen) {
  // Both sides start at counter 0, so the replay check passes and the differing keys alone cause
  // the refusal.
  SealState s{AesGcmKey(test_key(1))};
  OpenState o{AesGcmKey(test_key(2)), ReplayGuard::strict()};
  Bytes b{1, 2, 3};
  ASSERT_TRUE(seal(s, b, 0));
  EXPECT_EQ(open(o, b).error(), OpenError::Authentication);
}

}  // namespace
}  // namespace quillet::link::crypto
