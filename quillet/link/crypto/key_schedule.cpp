/*
 * Turns a finished Noise handshake into the session's keys in two steps. finish_handshake checks
 * and copies the handshake's results into a SessionSecrets, and derive_lane_keys consumes that
 * record, running HKDF for each channel and direction. The side stored in the record decides which
 * split key sends and which receives, so the two peers' results mirror each other. Fetch keys come
 * later, one per fetch number, from the files secrets.
 */
#include "quillet/link/crypto/key_schedule.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "quillet/link/crypto/labels.hpp"

namespace quillet::link::crypto {
namespace {

using base::fail;
using base::Result;

const Key32& sending_split_key(const SessionSecrets& s) {
  return s.side == HandshakeSide::Controller ? s.k1 : s.k2;
}
const Key32& receiving_split_key(const SessionSecrets& s) {
  return s.side == HandshakeSide::Controller ? s.k2 : s.k1;
}

// Both directions use the same info and differ only in the split key, so a side cannot open what
// it sealed itself.
ChannelKeys channel(const SessionSecrets& s, std::span<const std::uint8_t> info, bool windowed) {
  ChannelKeys keys;
  keys.seal.key = derive_lane_key(s, true, info);
  keys.open.key = derive_lane_key(s, false, info);
  keys.open.guard = windowed ? ReplayGuard::window() : ReplayGuard::strict();
  return keys;
}

}  // namespace

Result<SessionSecrets> finish_handshake(const NoiseHandshake& handshake, HandshakeSide side) {
  const auto remote = handshake.remote_static();
  if (!remote) return fail("the peer has no static key");
  if (remote->size() != 32) return fail("bad static key");
  const auto h = handshake.handshake_hash();
  // The copy below fills a fixed 32-byte array, which a longer hash would overrun.
  if (h.size() != 32) return fail("unexpected handshake hash length");

  SessionSecrets out;
  out.side = side;
  std::copy(remote->begin(), remote->end(), out.remote_static.begin());
  std::copy(h.begin(), h.end(), out.handshake_hash.begin());
  auto split = QUILLET_TRY(handshake.split());
  out.k1 = split.first;
  out.k2 = split.second;
  out.safety_code = safety_code(std::span<const std::uint8_t, 32>(out.handshake_hash));
  return out;
}

// The hash is both salt and input, with no split key involved, so both sides get the same code
// whatever their role.
std::string safety_code(std::span<const std::uint8_t, 32> handshake_hash) {
  const Key32 okm = hkdf_sha256(handshake_hash, handshake_hash, label_bytes(labels::kSafety));
  std::uint64_t n = 0;
  // Byte 7 goes in first and ends up on top: 40 e2 01 followed by five zero bytes reads as 123456,
  // shown as "123-456".
  for (int i = 7; i >= 0; --i) n = (n << 8) | okm.data()[i];
  return format_safety_code(static_cast<std::uint32_t>(n % 1'000'000));
}

std::string format_safety_code(std::uint32_t code) { return fmt::format("{:03}-{:03}", code / 1000, code % 1000); }

AesGcmKey derive_lane_key(const SessionSecrets& secrets, bool sending, std::span<const std::uint8_t> info) {
  const Key32& ikm = sending ? sending_split_key(secrets) : receiving_split_key(secrets);
  return AesGcmKey(hkdf_sha256(secrets.handshake_hash, ikm.span(), info));
}

SessionKeys derive_lane_keys(SessionSecrets&& secrets) {
  const SessionSecrets s = std::move(secrets);
  SessionKeys keys;
  for (std::size_t n = 0; n < keys.video.size(); ++n) {
    const std::string info = n == 0 ? std::string(labels::kVideo) : fmt::format("{} {}", labels::kVideo, n);
    keys.video[n] = channel(s, label_bytes(info), true);
  }
  keys.bulk = channel(s, label_bytes(labels::kBulk), false);
  keys.audio = channel(s, label_bytes(labels::kAudio), true);
  keys.control_datagrams = channel(s, label_bytes(labels::kControlDatagram), true);
  // These two stay raw secrets, since fetch_key_bytes runs HKDF over them again for each fetch.
  keys.files_own = hkdf_sha256(s.handshake_hash, sending_split_key(s).span(), label_bytes(labels::kFiles));
  keys.files_peer = hkdf_sha256(s.handshake_hash, receiving_split_key(s).span(), label_bytes(labels::kFiles));
  keys.control = channel(s, label_bytes(labels::kControl), false);
  keys.remote_static = s.remote_static;
  keys.safety_code = s.safety_code;
  // The caller's record is consumed: leave nothing of its keys behind.
  secrets.k1 = Key32();
  secrets.k2 = Key32();
  return keys;
}

Key32 fetch_key_bytes(const Key32& base, std::uint32_t fetch) {
  const std::string info = fmt::format("{} {}", labels::kFetch, fetch);
  // The files secret serves as both salt and input, so the fetch number in the info is all that
  // separates one fetch key from another.
  return hkdf_sha256(base.span(), base.span(), label_bytes(info));
}

AesGcmKey derive_fetch_key(const Key32& base, std::uint32_t fetch) { return AesGcmKey(fetch_key_bytes(base, fetch)); }

}  // namespace quillet::link::crypto
