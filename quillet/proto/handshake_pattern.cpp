/*
 * Builds the prologue, writing integers with shifts so that the machine's byte order doesn't
 * matter.
 */
#include "quillet/proto/handshake_pattern.hpp"

namespace quillet::proto {
namespace {
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

Bytes e2e_prologue(HandshakePattern pattern, std::optional<ByteView> pairing) {
  Bytes out(kPrologueLabel.begin(), kPrologueLabel.end());
  out.reserve(21 + (pairing ? pairing->size() : 0));
  put_u32(out, static_cast<std::uint32_t>(pattern));
  // An empty but present pairing still adds its zero length, giving 21 bytes where an absent one
  // gives 17.
  if (pairing) {
    put_u32(out, static_cast<std::uint32_t>(pairing->size()));
    out.insert(out.end(), pairing->begin(), pairing->end());
  }
  return out;
}

}  // namespace quillet::proto
