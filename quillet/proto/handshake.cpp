/*
 * Encodes and decodes the handshake messages and applies the controller's checks to what the host
 * sent. Answer, finish and confirmation are written as frames, init and verdict as bare CBOR.
 * Decoding settles only the form of a message; the two check functions then judge its content and
 * return the first failure they meet.
 */
#include "quillet/proto/handshake.hpp"

#include "quillet/proto/frame.hpp"

namespace quillet::proto {
namespace {

constexpr std::uint8_t kHostPairingSide = 0x42;  // "B"
constexpr std::size_t kPairingMessageSize = 33;

// The up-front reserve leaves the seal room free for frames of up to 64 bytes, prefix included; a
// larger frame has no such promise.
template <class T>
Bytes framed(const T& v) {
  Bytes buf;
  buf.reserve(kSessionBufferSize);
  encode_frame(buf, v);
  return buf;
}

}  // namespace

base::Result<Bytes> encode_handshake_init(const HandshakeInit& init) {
  Bytes out = encode_to_bytes(init);
  // Measured after encoding, since the limit covers the CBOR heads as well as the fields.
  if (out.size() > kHandshakeMessageLimit) return base::fail("the handshake message is too large");
  return out;
}

Bytes encode_host_answer_frame(const HostAnswer& answer) { return framed(answer); }
Bytes encode_handshake_finish_frame(const HandshakeFinish& finish) { return framed(finish); }
Bytes encode_host_verdict(const HostVerdict& verdict) { return encode_to_bytes(verdict); }
Bytes confirmation_frame() { return framed(HandshakeConfirm{}); }

base::Result<HandshakeInit> decode_handshake_init(ByteView init) {
  // Tested before decoding, so oversized input is never parsed.
  if (init.size() > kHandshakeMessageLimit)
    return base::fail("the controller's first handshake message is too large");
  auto v = decode<HandshakeInit>(init);
  if (!v) return std::unexpected(to_error(v.error()));
  return std::move(*v);
}

Decoded<HostAnswer> decode_host_answer(ByteView body) { return decode<HostAnswer>(body); }
Decoded<HandshakeFinish> decode_handshake_finish(ByteView body) {
  return decode<HandshakeFinish>(body);
}
Decoded<HostVerdict> decode_host_verdict(ByteView verdict) { return decode<HostVerdict>(verdict); }

base::Result<void> read_confirmation(ByteView body) {
  auto v = decode<HandshakeConfirm>(body);
  if (!v)
    return std::unexpected(
        to_error(v.error()).context("the controller's first frame isn't a handshake confirmation"));
  return {};
}

Decoded<std::optional<Bytes>> decode_optional_bytes(Reader& r) {
  // 0xF6 is CBOR null, peeked at without moving the reader. The end test must come first, or the
  // index would run past the input. The null is then consumed so that the next read starts behind
  // it.
  if (!r.at_end() && r.input()[r.position()] == 0xF6) {
    (void)r.null();
    return std::optional<Bytes>();
  }
  auto b = r.bytes();
  if (!b) return std::unexpected(std::move(b).error());
  return std::optional<Bytes>(Bytes(b->begin(), b->end()));
}

base::Result<void> check_host_answer(const HostAnswer& answer, const AnswerExpectation& expect) {
  // The pattern shapes the Problem: UnknownKey gives HostKeyChanged under Known, but a general
  // failure under First.
  if (answer.refusal)
    return std::unexpected(Problem::from_handshake_refusal(*answer.refusal, expect.pattern).to_error());
  if (expect.pairing) {
    if (!answer.pairing) return base::fail("the host didn't answer the pairing");
    // The size test goes first, so index 0 isn't read from an empty message.
    if (answer.pairing->size() != kPairingMessageSize || (*answer.pairing)[0] != kHostPairingSide)
      return base::fail("bad pairing message from the host");
  }
  if (expect.noise && !answer.noise) return base::fail("the host sent no handshake message");
  if (expect.verdict && !answer.verdict) return base::fail("the host sent no verdict");
  return {};
}

base::Result<void> check_host_verdict(const HostVerdict& verdict) {
  // A verdict with version 2 and PairingRequired is reported as incompatible, not as a request to
  // pair.
  if (verdict.version != kVerdictVersion)
    return std::unexpected(Problem::peer_incompatible(verdict.version, kVerdictVersion).to_error());
  if (!verdict.refusal) return {};
  if (*verdict.refusal == VerdictRefusal::PairingRequired)
    return std::unexpected(Problem::of(Problem::Kind::PairingRequired).to_error());
  // Incompatible and unnamed codes end here; code 5 reads "Unknown(5)".
  return base::fail("the host refused the connection ({})", open_enum_text(*verdict.refusal));
}

QUILLET_PROTO_CODEC_INSTANCE(HandshakeInit)
QUILLET_PROTO_CODEC_INSTANCE(HostAnswer)
QUILLET_PROTO_CODEC_INSTANCE(HandshakeFinish)
QUILLET_PROTO_CODEC_INSTANCE(HostVerdict)
QUILLET_PROTO_CODEC_INSTANCE(HandshakeConfirm)

}  // namespace quillet::proto
