// Reading Noise handshake messages. Both sides have fixed keys and fixed
// ephemerals, so the messages before the one read from the input are the
// same on every run: the first byte picks the pattern (IK, XX, XXpsk3), the
// second which message comes from the input, the rest is that message.
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "quillet/link/crypto/noise.hpp"

using namespace quillet;
using namespace quillet::link::crypto;

namespace {

Key32 key_of(std::uint8_t seed) {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

NoiseHandshake side(NoiseParams params, bool initiator) {
  NoiseConfig c{params, initiator, {1, 2, 3}, key_of(initiator ? 1 : 100)};
  c.fixed_ephemeral = key_of(initiator ? 50 : 150);
  if (params.pattern == NoisePattern::IK && initiator) c.remote_static = *x25519_public_key(key_of(100));
  if (params.pattern == NoisePattern::XXpsk3) c.psk = key_of(200);
  auto h = NoiseHandshake::create(std::move(c));
  if (!h) fuzz::fail("can't start a handshake");
  return std::move(*h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto params = noise_params(data[0] % 3);
  if (!params) fuzz::fail("no such pattern");
  const std::size_t messages = params->pattern == NoisePattern::IK ? 2 : 3;
  const std::size_t target = data[1] % messages;
  const auto input = fuzz::bytes(data + 2, size - 2);

  NoiseHandshake initiator = side(*params, true);
  NoiseHandshake responder = side(*params, false);
  auto buf = alloc_handshake_buffer();
  auto payload = alloc_handshake_buffer();
  constexpr std::string_view kPayload = "payload";
  for (std::size_t i = 0; i < messages; ++i) {
    NoiseHandshake& writer = i % 2 == 0 ? initiator : responder;
    NoiseHandshake& reader = i % 2 == 0 ? responder : initiator;
    if (i == target) {
      if (auto n = reader.read_message(input, payload); !n) {
        (void)n.error().chain_text();
        if (!reader.failed()) fuzz::fail("a message that failed to read left the handshake usable");
      }
      return 0;
    }
    auto n = writer.write_message(fuzz::bytes(reinterpret_cast<const std::uint8_t*>(kPayload.data()), kPayload.size()), buf);
    if (!n || !reader.read_message(std::span(buf).first(*n), payload)) fuzz::fail("the fixed handshake fails");
  }
  return 0;
}
