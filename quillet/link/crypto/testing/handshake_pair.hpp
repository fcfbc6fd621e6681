// Test helper: both ends of one Noise handshake in one process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillet/link/crypto/noise.hpp"

namespace quillet::link::crypto::testing {

// Byte i is seed + i, modulo 256: seed 1 gives 1 to 32, and seed 200 gives 200 to 231. The keys
// are distinct and the same in every run.
inline Key32 key_from_seed(std::uint8_t seed) {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

struct HandshakePair {
  NoiseHandshake initiator;
  NoiseHandshake responder;
  std::vector<std::vector<std::uint8_t>> payloads_read;  // in message order
};

// The defaults agree on both ends. Changing only one side's prologue or psk sets up a mismatch.
struct PairOptions {
  std::uint32_t pattern = 1;
  Key32 initiator_static = key_from_seed(1);
  Key32 responder_static = key_from_seed(100);
  std::vector<std::uint8_t> initiator_prologue{1, 2, 3};
  std::vector<std::uint8_t> responder_prologue{1, 2, 3};
  Key32 initiator_psk = key_from_seed(200);
  Key32 responder_psk = key_from_seed(200);
};

inline base::Result<HandshakePair> make_pair(const PairOptions& o) {
  auto params = QUILLET_TRY(noise_params(o.pattern));
  NoiseConfig ic{params, true, o.initiator_prologue, o.initiator_static};
  NoiseConfig rc{params, false, o.responder_prologue, o.responder_static};
  // IK needs the responder's public key before the first message, so it is derived here from the
  // private one.
  if (params.pattern == NoisePattern::IK) ic.remote_static = QUILLET_TRY(x25519_public_key(o.responder_static));
  if (params.pattern == NoisePattern::XXpsk3) {
    ic.psk = o.initiator_psk;
    rc.psk = o.responder_psk;
  }
  auto i = QUILLET_TRY(NoiseHandshake::create(std::move(ic)));
  auto r = QUILLET_TRY(NoiseHandshake::create(std::move(rc)));
  return HandshakePair{std::move(i), std::move(r), {}};
}

// Runs every message; payload i is the text "payload i".
inline base::Result<void> run(HandshakePair& p) {
  // Two buffers, as the reader takes its input from buf while it writes the payload to out.
  auto buf = alloc_handshake_buffer();
  auto out = alloc_handshake_buffer();
  // Even messages go from initiator to responder, odd ones back, until both ends have finished.
  for (int i = 0; !p.initiator.finished() || !p.responder.finished(); ++i) {
    NoiseHandshake& writer = i % 2 == 0 ? p.initiator : p.responder;
    NoiseHandshake& reader = i % 2 == 0 ? p.responder : p.initiator;
    const std::string payload = "payload " + std::to_string(i);
    const std::size_t n = QUILLET_TRY(
        writer.write_message({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, buf),
        "writing message {}", i + 1);
    const std::size_t m = QUILLET_TRY(reader.read_message(std::span(buf).first(n), out), "reading message {}", i + 1);
    p.payloads_read.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m));
    // Checked after the message: 0 to 3 may pass, and message 4 ends the run with an error even if
    // it completes the handshake.
    if (i > 3) return base::fail("the handshake does not end");
  }
  return {};
}

}  // namespace quillet::link::crypto::testing
