/*
 * Pins the handshake messages to exact CBOR bytes and the controller's checks to exact errors.
 * Most check cases start as hex, go through the real decoder and only then reach the check, so
 * they cover both steps. Input with unknown keys, surplus array elements or unnamed enum numbers
 * is mixed in, because the readers have to accept it.
 */
#include "quillet/proto/handshake.hpp"

#include <gtest/gtest.h>

#include "quillet/proto/test_hex.hpp"

namespace quillet::proto {
namespace {

using testing::hex;
using testing::to_hex;

// Text that doesn't decode is recorded as a test failure, and an empty answer is returned so that
// the calling test can go on.
HostAnswer answer(std::string_view text) {
  const Bytes b = hex(text);
  auto v = decode_host_answer(b);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().text());
  return v ? *v : HostAnswer{};
}

// EXPECT_FALSE doesn't leave the function, so the ternary keeps error() from being called on a
// success.
Problem problem_of(const base::Result<void>& r) {
  EXPECT_FALSE(r);
  return r ? Problem{} : Problem::from_error(r.error());
}

TEST(Handshake, InitForms) {
  // A2 is a map of two: key 0 holds pattern 1 and key 2 the one-byte string 41 01. Key 1 is left
  // out because pairing is absent.
  EXPECT_EQ(to_hex(encode_handshake_init({HandshakePattern::First, std::nullopt, {1}}).value()),
            "A2 00 01 02 41 01");
  // Noise is a required field, so even when empty it is written, as 40, a byte string of length
  // zero.
  EXPECT_EQ(to_hex(encode_handshake_init({HandshakePattern::Pairing, Bytes{0x41}, {}}).value()),
            "A3 00 02 01 41 41 02 40");
  // 16384 encoded bytes pass, one more does not; the host refuses the same.
  // A2, key 0, pattern, key 2, and a byte-string head of three bytes.
  constexpr std::size_t overhead = 7;
  // The overhead is 1 + 1 + 1 + 1 + 3 = 7, which leaves 16377 bytes of noise. A length above 255
  // that fits 16 bits takes the three-byte head.
  const Bytes at = encode_handshake_init({HandshakePattern::Known, std::nullopt, Bytes(16384 - overhead)}).value();
  EXPECT_EQ(at.size(), 16384u);
  EXPECT_TRUE(decode_handshake_init(at));
  auto over = encode_handshake_init({HandshakePattern::Known, std::nullopt, Bytes(16385 - overhead)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the handshake message is too large");
  // Encoded without the init writer, which would refuse this size and leave the reader's own limit
  // untested.
  Bytes big = encode_to_bytes(HandshakeInit{HandshakePattern::Known, std::nullopt, Bytes(16385 - overhead)});
  EXPECT_EQ(decode_handshake_init(big).error().message(),
            "the controller's first handshake message is too large");

  // Only key 0 is present. The error names index 2 and passes over index 1, because pairing is
  // optional.
  const Bytes missing = hex("A1 00 00");
  auto e = decode_handshake_init(missing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "missing value at index 2 (HandshakeInit::noise) in map or array starting at position 0");
  // Pattern 7 has no name, yet it decodes and keeps its number.
  EXPECT_EQ(decode_handshake_init(hex("A2 00 07 02 40")).value().pattern,
            static_cast<HandshakePattern>(7));
}

TEST(Handshake, AnswerReading) {
  // Key 7 is unknown, so its text value 61 78 is skipped.
  EXPECT_EQ(answer("A2 07 61 78 02 41 01").noise, Bytes{1});
  // A null pairing reads the same as a missing key.
  EXPECT_EQ(answer("A2 01 F6 02 41 01").pairing, std::nullopt);
  // Key 2 comes twice and the last value wins.
  EXPECT_EQ(answer("A2 02 41 0A 02 41 0B").noise, Bytes{0x0B});
  // BF opens a map of indefinite length that FF closes; the keys may come in any order.
  EXPECT_EQ(answer("BF 02 41 01 00 04 FF"), (HostAnswer{HandshakeRefusal::Malformed, {}, Bytes{1}, {}}));
  EXPECT_EQ(to_hex(encode_host_answer_frame({std::nullopt, std::nullopt, Bytes{1}, Bytes{2}})),
            "07 00 00 00 A2 02 41 01 03 41 02");
  EXPECT_EQ(to_hex(encode_host_answer_frame({static_cast<HandshakeRefusal>(9), {}, {}, {}})),
            "03 00 00 00 A1 00 09");
}

TEST(Handshake, ControllerChecksInOrder) {
  // The flags are pairing, noise and verdict, in that order. Known expects the verdict in the
  // first answer already; First and Pairing don't.
  const AnswerExpectation known{HandshakePattern::Known, false, true, true};
  const AnswerExpectation first{HandshakePattern::First, false, true, false};
  const AnswerExpectation pairing{HandshakePattern::Pairing, true, true, false};

  EXPECT_EQ(problem_of(check_host_answer(answer("A1 00 01"), known)),
            Problem::of(Problem::Kind::HostKeyChanged));
  EXPECT_EQ(problem_of(check_host_answer(answer("A1 00 01"), first)),
            Problem::failed("end-to-end handshake failed: UnknownKey"));
  EXPECT_EQ(problem_of(check_host_answer(answer("A1 00 09"), first)),
            Problem::failed("end-to-end handshake failed: Unknown(9)"));
  // A refusal is looked at first: the noise beside it is not.
  EXPECT_EQ(problem_of(check_host_answer(answer("A2 00 02 02 41 01"), pairing)),
            Problem::of(Problem::Kind::PairingFailed));
  EXPECT_EQ(problem_of(check_host_answer(answer("A1 00 03"), pairing)),
            Problem::of(Problem::Kind::PairingUnavailable));
  EXPECT_EQ(problem_of(check_host_answer(answer("A1 00 04"), known)),
            Problem::failed("end-to-end handshake failed: Malformed"));

  // 58 21 announces 33 bytes: the side byte, then 32 zeros. The bad message differs in its side
  // byte alone.
  const std::string good_pairing = "58 21 42 " + to_hex(Bytes(32, 0));
  const std::string bad_pairing = "58 21 41 " + to_hex(Bytes(32, 0));
  struct Case {
    std::string answer;
    AnswerExpectation expect;
    const char* error;  // empty: accepted
  };
  // Each failing row breaks one rule. In the third, 42 42 00 is a two-byte string with the right
  // side byte, so only the size test can reject it.
  const Case cases[] = {
      {"A1 02 41 01", pairing, "the host didn't answer the pairing"},
      {"A2 01 " + bad_pairing + " 02 41 01", pairing, "bad pairing message from the host"},
      {"A2 01 42 42 00 02 41 01", pairing, "bad pairing message from the host"},
      {"A1 01 " + good_pairing, pairing, "the host sent no handshake message"},
      {"A2 01 " + good_pairing + " 02 41 01", pairing, ""},
      {"A1 02 41 01", known, "the host sent no verdict"},
      {"A2 02 41 01 03 41 02", known, ""},
      {"A1 03 41 02", {HandshakePattern::First, false, false, true}, ""},
  };
  for (const auto& c : cases) {
    auto r = check_host_answer(answer(c.answer), c.expect);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.answer;
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().message(), c.error) << c.answer;
    }
  }
}

TEST(Handshake, Verdicts) {
  auto verdict = [](std::string_view text) { return decode_host_verdict(hex(text)); };
  // 81 is an array of one: a trailing optional field may be left out, or be null as in the next
  // case.
  EXPECT_TRUE(check_host_verdict(verdict("81 01").value()));
  EXPECT_TRUE(check_host_verdict(verdict("82 01 F6").value()));
  EXPECT_EQ(problem_of(check_host_verdict(verdict("82 01 01").value())),
            Problem::of(Problem::Kind::PairingRequired));
  EXPECT_EQ(check_host_verdict(verdict("82 01 00").value()).error().message(),
            "the host refused the connection (Incompatible)");
  EXPECT_EQ(problem_of(check_host_verdict(verdict("82 02 01").value())),
            Problem::peer_incompatible(2, 1));
  // The array has three elements; the surplus text is skipped and the unnamed refusal 5 keeps its
  // number.
  EXPECT_EQ(check_host_verdict(verdict("83 01 05 61 78").value()).error().message(),
            "the host refused the connection (Unknown(5))");
  EXPECT_EQ(verdict("80").error().message, "HostVerdict::version");
  // 1A 00 01 11 70 is 70000, a valid CBOR integer that doesn't fit the 16-bit version.
  EXPECT_EQ(verdict("81 1A 00 01 11 70").error().kind, DecodeError::Kind::Overflow);
  EXPECT_EQ(to_hex(encode_host_verdict({1, std::nullopt})), "81 01");
  EXPECT_EQ(to_hex(encode_host_verdict({1, VerdictRefusal::PairingRequired})), "82 01 01");
}

TEST(Handshake, FinishAndConfirmation) {
  EXPECT_EQ(to_hex(encode_handshake_finish_frame({Bytes{7}})), "03 00 00 00 81 41 07");
  EXPECT_EQ(decode_handshake_finish(hex("80")).error().message, "HandshakeFinish::noise");
  const Bytes confirm = confirmation_frame();
  EXPECT_EQ(to_hex(confirm), "01 00 00 00 A0");
  EXPECT_GE(confirm.capacity() - confirm.size(), 24u);
  EXPECT_TRUE(read_confirmation(hex("A0")));
  // Unknown keys are skipped in maps of definite and indefinite length, even when the value is an
  // array.
  EXPECT_TRUE(read_confirmation(hex("A1 05 01")));
  EXPECT_TRUE(read_confirmation(hex("BF 05 82 01 02 FF")));
  // An empty array carries as little as an empty map, but its type is wrong.
  auto bad = read_confirmation(hex("80"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain_text(),
            "the controller's first frame isn't a handshake confirmation: unexpected type array at "
            "position 0: expected map");
  ASSERT_NE(bad.error().find<DecodeError>(), nullptr);
}

TEST(Handshake, OptionalBytes) {
  // A null, a two-byte string and a text share one reader, so each call also shows that the one
  // before consumed just its own item. The text is no byte string and fails.
  const Bytes b = hex("F6 42 01 02 61 61");
  Reader r(b);
  EXPECT_EQ(decode_optional_bytes(r).value(), std::nullopt);
  EXPECT_EQ(decode_optional_bytes(r).value(), (Bytes{1, 2}));
  EXPECT_EQ(decode_optional_bytes(r).error().kind, DecodeError::Kind::TypeMismatch);
}

}  // namespace
}  // namespace quillet::proto
