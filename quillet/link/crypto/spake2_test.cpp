/*
 * Runs both sides of SPAKE2 in one process and checks the keys they reach, the peer messages they
 * refuse and the byte layout of the pairing password. The exchange helper starts sides A and B
 * with the same two identities, swaps their messages and returns both results, so a test can tell
 * a refused message from two keys that differ.
 */
#include "quillet/link/crypto/spake2.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "quillet/link/crypto/labels.hpp"

namespace quillet::link::crypto {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) { return label_bytes(s); }

struct Exchange {
  base::Result<Key32> a;
  base::Result<Key32> b;
};

Exchange exchange(std::string_view pw_a, std::string_view pw_b) {
  auto a = Spake2::start(Spake2Side::A, bytes(pw_a), bytes(labels::kSpake2IdentityA), bytes(labels::kSpake2IdentityB));
  auto b = Spake2::start(Spake2Side::B, bytes(pw_b), bytes(labels::kSpake2IdentityA), bytes(labels::kSpake2IdentityB));
  EXPECT_TRUE(a && b);
  const Spake2Message ma = a->message(), mb = b->message();
  return {a->finish(mb), b->finish(ma)};
}

TEST(Spake2, SamePasswordGivesTheSameKeyAndOtherwiseNot) {
  auto same = exchange("code 123456", "code 123456");
  ASSERT_TRUE(same.a && same.b);
  EXPECT_EQ(*same.a, *same.b);

  auto again = exchange("code 123456", "code 123456");
  ASSERT_TRUE(again.a);
  EXPECT_FALSE(*again.a == *same.a);  // fresh scalars, fresh key

  auto different = exchange("code 123456", "code 123457");
  // A wrong password is no error to finish: both sides succeed, and the mismatch shows only when
  // the keys are compared or used.
  ASSERT_TRUE(different.a && different.b);
  EXPECT_FALSE(*different.a == *different.b);
}

TEST(Spake2, MessagesCarryTheSideByte) {
  auto a = Spake2::start(Spake2Side::A, bytes("pw"), {}, {});
  auto b = Spake2::start(Spake2Side::B, bytes("pw"), {}, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->message()[0], 0x41);
  EXPECT_EQ(b->message()[0], 0x42);
}

TEST(Spake2, RefusesBadPeerMessages) {
  auto other = Spake2::start(Spake2Side::B, bytes("pw"), {}, {});
  ASSERT_TRUE(other);
  const Spake2Message good = other->message();

  struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"32 bytes", std::vector<std::uint8_t>(good.begin() + 1, good.end())});
  auto same_side = std::vector<std::uint8_t>(good.begin(), good.end());
  same_side[0] = 0x41;
  cases.push_back({"from side A", same_side});
  auto identity = std::vector<std::uint8_t>(33, 0);
  identity[0] = 0x42;
  identity[1] = 1;  // the neutral element: small order
  cases.push_back({"neutral element", identity});
  // Without the sign bit, 32 bytes of 0xff read as 2^255 - 1, above the field prime 2^255 - 19, so
  // this is no canonical encoding.
  auto off_curve = std::vector<std::uint8_t>(33, 0xff);
  off_curve[0] = 0x42;
  cases.push_back({"not a point", off_curve});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new side A for each case: with a shared one, later refusals could come from the one-finish
    // rule.
    auto a = Spake2::start(Spake2Side::A, bytes("pw"), {}, {});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->finish(c.message));
  }

  // Our own message sent back to us, with the side byte changed.
  auto a = Spake2::start(Spake2Side::A, bytes("pw"), {}, {});
  ASSERT_TRUE(a);
  // The side byte becomes B's, so the refusal must come from the group element being our own.
  auto reflected = a->message();
  reflected[0] = 0x42;
  EXPECT_FALSE(a->finish(reflected));

  // One finish per exchange.
  auto a2 = Spake2::start(Spake2Side::A, bytes("pw"), {}, {});
  ASSERT_TRUE(a2);
  EXPECT_TRUE(a2->finish(good));
  EXPECT_FALSE(a2->finish(good));
}

TEST(PairingPassword, IsLabelThenCodeThenCharacters) {
  const auto pw = pairing_password(123456, bytes("654321"));
  // 17 label bytes, 4 for the control code and 6 characters make 27; the fixed offsets below rely
  // on it.
  ASSERT_EQ(pw.size(), 27u);
  const auto s = pw.span();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(s.data()), 17), labels::kPairing);
  EXPECT_EQ(s[17], 0x40);  // 123456 = 0x0001E240, little-endian
  EXPECT_EQ(s[18], 0xE2);
  EXPECT_EQ(s[19], 0x01);
  EXPECT_EQ(s[20], 0x00);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(s.data()) + 21, 6), "654321");
}

}  // namespace
}  // namespace quillet::link::crypto
