/*
 * Runs a password-based key exchange between two sides over the Ed25519 group. Starting turns the
 * password into a scalar, draws a random scalar and builds the message to send: a side byte, then
 * a blinded group element. Finishing checks the peer's message, removes its blinding, multiplies
 * by the own random scalar and hashes the whole exchange into the key. A differing password or
 * identity isn't reported as an error; the two sides just end up with different keys.
 */
#include "quillet/link/crypto/spake2.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/sha.h>
#include <sodium.h>

#include "quillet/base/bytes.hpp"
#include "quillet/link/crypto/labels.hpp"

namespace quillet::link::crypto {
namespace {

using base::fail;
using base::Result;
using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;

// The blinding points: hash-to-group of the seeds "M" and "N" (HKDF-SHA256
// with info "SPAKE2 arbitrary element", first valid y coordinate, times the
// cofactor). Nobody knows their discrete logarithms.
constexpr Point kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                      0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                      0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// HKDF-SHA256(salt "", password, "SPAKE2 pw", 48 bytes) read big-endian,
// reduced mod L. libsodium reduces 64 little-endian bytes, so the 48 bytes
// are reversed into the low end of a 64-byte buffer.
base::SecretArray<32> password_to_scalar(std::span<const std::uint8_t> password) {
  base::SecretArray<48> okm;
  hkdf_sha256_into({}, password, label_bytes("SPAKE2 pw"), okm.span());
  base::SecretArray<crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide;
  // okm[47], the least significant byte in big-endian order, lands in wide[0], and okm[0] lands in
  // wide[47].
  for (std::size_t i = 0; i < 48; ++i) wide.data()[i] = okm.data()[47 - i];
  base::SecretArray<32> scalar;
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
  return scalar;
}

// Side A adds a multiple of kM and subtracts one of kN, side B the reverse, so each removes what
// the other added.
const Point& blinding(Spake2Side side) { return side == Spake2Side::A ? kM : kN; }
const Point& unblinding(Spake2Side side) { return side == Spake2Side::A ? kN : kM; }

}  // namespace

Result<Spake2> Spake2::start(Spake2Side side, std::span<const std::uint8_t> password,
                             std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b) {
  // The call returns 1 when the library is already initialised, so only a negative value is a
  // failure and repeated starts are fine.
  if (sodium_init() < 0) return fail("libsodium could not start");
  Spake2 s;
  s.side_ = side;
  s.pw_scalar_ = password_to_scalar(password);
  SHA256(password.data(), password.size(), s.password_hash_.data());
  s.id_a_hash_ = sha256(id_a);
  s.id_b_hash_ = sha256(id_b);

  Point xg, blind;
  // A zero scalar (probability 2^-252) is refused by libsodium: draw again.
  do {
    crypto_core_ed25519_scalar_random(s.scalar_.data());
  } while (crypto_scalarmult_ed25519_base_noclamp(xg.data(), s.scalar_.data()) != 0);
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), s.pw_scalar_.data(), blinding(side).data()) != 0)
    return fail("the pairing password gives no usable scalar");
  // Byte 0 tells the sides apart: finish on side A accepts only 0x42 here, on side B only 0x41.
  s.message_[0] = static_cast<std::uint8_t>(side);
  // With random scalar x, password scalar w and base point G, side A sends x*G + w*kM.
  if (crypto_core_ed25519_add(s.message_.data() + 1, xg.data(), blind.data()) != 0)
    return fail("the pairing message could not be computed");
  return s;
}

Result<Key32> Spake2::finish(std::span<const std::uint8_t> peer_message) {
  if (finished_) return fail("the pairing exchange was already finished");
  // Set before the message is looked at, so a refused message uses up the exchange too, and one
  // start allows one try at the password.
  finished_ = true;
  if (peer_message.size() != kSpake2MessageSize) return fail("a pairing message must be 33 bytes");
  const std::uint8_t peer_side = side_ == Spake2Side::A ? 0x42 : 0x41;
  if (peer_message[0] != peer_side) return fail("the pairing message is from the wrong side");
  const auto element = peer_message.subspan(1);
  // The side byte alone doesn't rule out an echo, since it could have been changed on the way.
  if (std::equal(element.begin(), element.end(), message_.begin() + 1))
    return fail("the pairing message reflects our own");
  // Canonical, on the curve, not of small order, in the prime-order subgroup.
  if (crypto_core_ed25519_is_valid_point(element.data()) != 1)
    return fail("the pairing message is not a valid group element");

  Point unblind, unblinded;
  base::SecretArray<32> k;
  // On side A the element is y*G + w*kN; taking off w*kN leaves y*G, and k = x*y*G. Side B reaches
  // the same point from x*G. With another password a remainder of the blinding stays in, and the
  // results differ.
  if (crypto_scalarmult_ed25519_noclamp(unblind.data(), pw_scalar_.data(), unblinding(side_).data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), element.data(), unblind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), unblinded.data()) != 0)
    return fail("the pairing message is not a valid group element");

  const auto own = std::span<const std::uint8_t>(message_).subspan(1);
  // Both sides must hash the messages in the same order, A's first, so own and peer element swap
  // places by side.
  const auto x_msg = side_ == Spake2Side::A ? own : element;
  const auto y_msg = side_ == Spake2Side::A ? element : own;
  // Six parts of exactly 32 bytes, 192 in all. Password and identities enter as hashes, and these
  // fixed widths keep the parts' borders unambiguous without length fields.
  base::SecretArray<32 * 6> transcript;
  std::uint8_t* p = transcript.data();
  for (auto part : {std::span<const std::uint8_t>(password_hash_.span()), std::span<const std::uint8_t>(id_a_hash_),
                    std::span<const std::uint8_t>(id_b_hash_), x_msg, y_msg, std::span<const std::uint8_t>(k.span())}) {
    std::memcpy(p, part.data(), 32);
    p += 32;
  }
  Key32 key;
  SHA256(transcript.data(), transcript.size(), key.data());
  // The random scalar has done its work once the key exists, and finished_ prevents a second use.
  scalar_ = base::SecretArray<32>();
  return key;
}

base::SecretBytes pairing_password(std::uint32_t control_code, std::span<const std::uint8_t> pairing_code) {
  const auto label = label_bytes(labels::kPairing);
  // The layout is label, code in 4 little-endian bytes, pairing code. A control_code of 1 puts 01
  // 00 00 00 behind the label; both sides need identical bytes to agree on a key.
  base::SecretBytes out(label.size() + 4 + pairing_code.size());
  const auto dst = out.span();
  std::copy(label.begin(), label.end(), dst.begin());
  base::store_le(dst.data() + label.size(), control_code);
  std::copy(pairing_code.begin(), pairing_code.end(), dst.begin() + static_cast<std::ptrdiff_t>(label.size() + 4));
  return out;
}

}  // namespace quillet::link::crypto
