// The messages of the end-to-end handshake between a controller and a host,
// the refusal codes, and the controller's fixed order of checks on an answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "quillet/base/error.hpp"
#include "quillet/proto/handshake_pattern.hpp"
#include "quillet/proto/problem.hpp"
#include "quillet/proto/schema.hpp"

namespace quillet::proto {

// The largest HandshakeInit, and the body limit of answer and finish frames.
inline constexpr std::size_t kHandshakeMessageLimit = 16384;
// This version's end-to-end protocol version, as the verdict carries it.
inline constexpr std::uint16_t kVerdictVersion = 1;

// Why a host ends the handshake (u32 on the wire; other numbers are kept).
enum class HandshakeRefusal : std::uint32_t {
  Unsupported = 0,
  UnknownKey = 1,
  PairingFailed = 2,
  PairingUnavailable = 3,
  Malformed = 4,
};

// Why a host refuses a session inside its verdict.
enum class VerdictRefusal : std::uint32_t { Incompatible = 0, PairingRequired = 1 };

// The controller's first message: a map, not framed, carried by the relay.
struct HandshakeInit {
  HandshakePattern pattern = HandshakePattern::Known;
  std::optional<Bytes> pairing;  // SPAKE2 message, with Pairing only
  Bytes noise;
  friend bool operator==(const HandshakeInit&, const HandshakeInit&) = default;
};

// The host's answer: a map of four optional keys, one clear frame.
struct HostAnswer {
  std::optional<HandshakeRefusal> refusal;
  std::optional<Bytes> pairing;
  std::optional<Bytes> noise;
  std::optional<Bytes> verdict;  // the sealed HostVerdict
  friend bool operator==(const HostAnswer&, const HostAnswer&) = default;
};

// The controller's last Noise message, with First and Pairing.
struct HandshakeFinish {
  Bytes noise;
  friend bool operator==(const HandshakeFinish&, const HandshakeFinish&) = default;
};

struct HostVerdict {
  std::uint16_t version = kVerdictVersion;
  std::optional<VerdictRefusal> refusal;  // absent: accepted
  friend bool operator==(const HostVerdict&, const HostVerdict&) = default;
};

// A map with no fields; any map is accepted.
struct HandshakeConfirm {};

// ---- writers ----

// Fails with "the handshake message is too large" beyond 16384 bytes.
[[nodiscard]] base::Result<Bytes> encode_handshake_init(const HandshakeInit& init);
[[nodiscard]] Bytes encode_host_answer_frame(const HostAnswer& answer);
[[nodiscard]] Bytes encode_handshake_finish_frame(const HandshakeFinish& finish);
// Not framed: the caller seals it into HostAnswer::verdict.
[[nodiscard]] Bytes encode_host_verdict(const HostVerdict& verdict);
// 01 00 00 00 A0, with room to seal it in place.
[[nodiscard]] Bytes confirmation_frame();

// ---- readers ----

// Refuses init bytes beyond 16384 with "the controller's first handshake
// message is too large"; otherwise the decode error, if any.
[[nodiscard]] base::Result<HandshakeInit> decode_handshake_init(ByteView init);
[[nodiscard]] Decoded<HostAnswer> decode_host_answer(ByteView body);
[[nodiscard]] Decoded<HandshakeFinish> decode_handshake_finish(ByteView body);
[[nodiscard]] Decoded<HostVerdict> decode_host_verdict(ByteView verdict);
// The host's reading of the first control-lane frame after the handshake.
[[nodiscard]] base::Result<void> read_confirmation(ByteView body);
// One optional byte-string field: null gives none, a definite byte string its bytes.
[[nodiscard]] Decoded<std::optional<Bytes>> decode_optional_bytes(Reader& r);

// ---- the controller's checks ----

// What the controller expects of one answer.
struct AnswerExpectation {
  HandshakePattern pattern = HandshakePattern::Known;
  bool pairing = false;   // the controller is pairing and this is its first answer
  bool noise = false;     // the first answer
  bool verdict = false;   // the answer that ends the Noise handshake
};

// In the fixed order: a refusal (as its Problem), the pairing message, the
// Noise message, the verdict. Errors carrying a Problem are read back with
// Problem::from_error.
[[nodiscard]] base::Result<void> check_host_answer(const HostAnswer& answer,
                                                   const AnswerExpectation& expect);
// The opened verdict: the version first, then the refusal. Success means the
// host accepted and the controller confirms.
[[nodiscard]] base::Result<void> check_host_verdict(const HostVerdict& verdict);

// ---- descriptions ----

template <>
struct OpenEnum<HandshakeRefusal> {
  static constexpr std::array<std::pair<HandshakeRefusal, std::string_view>, 5> names{
      {{HandshakeRefusal::Unsupported, "Unsupported"},
       {HandshakeRefusal::UnknownKey, "UnknownKey"},
       {HandshakeRefusal::PairingFailed, "PairingFailed"},
       {HandshakeRefusal::PairingUnavailable, "PairingUnavailable"},
       {HandshakeRefusal::Malformed, "Malformed"}}};
};
template <>
struct OpenEnum<VerdictRefusal> {
  static constexpr std::array<std::pair<VerdictRefusal, std::string_view>, 2> names{
      {{VerdictRefusal::Incompatible, "Incompatible"},
       {VerdictRefusal::PairingRequired, "PairingRequired"}}};
};

template <>
struct Record<HandshakeInit> {
  using T = HandshakeInit;
  static constexpr std::string_view name = "HandshakeInit";
  static constexpr bool as_map = true;
  static constexpr auto fields =
      std::tuple{req("pattern", &T::pattern), opt("pairing", &T::pairing), req("noise", &T::noise)};
};
template <>
struct Record<HostAnswer> {
  using T = HostAnswer;
  static constexpr std::string_view name = "HostAnswer";
  static constexpr bool as_map = true;
  static constexpr auto fields = std::tuple{opt("refusal", &T::refusal), opt("pairing", &T::pairing),
                                            opt("noise", &T::noise), opt("verdict", &T::verdict)};
};
template <>
struct Record<HandshakeFinish> {
  static constexpr std::string_view name = "HandshakeFinish";
  static constexpr auto fields = std::tuple{req("noise", &HandshakeFinish::noise)};
};
template <>
struct Record<HostVerdict> {
  static constexpr std::string_view name = "HostVerdict";
  static constexpr auto fields =
      std::tuple{req("version", &HostVerdict::version), opt("refusal", &HostVerdict::refusal)};
};
template <>
struct Record<HandshakeConfirm> {
  static constexpr std::string_view name = "HandshakeConfirm";
  static constexpr bool as_map = true;
  static constexpr auto fields = std::tuple{};
};

// Generated once, in handshake.cpp.
QUILLET_PROTO_EXTERN_CODEC(HandshakeInit)
QUILLET_PROTO_EXTERN_CODEC(HostAnswer)
QUILLET_PROTO_EXTERN_CODEC(HandshakeFinish)
QUILLET_PROTO_EXTERN_CODEC(HostVerdict)
QUILLET_PROTO_EXTERN_CODEC(HandshakeConfirm)

}  // namespace quillet::proto
