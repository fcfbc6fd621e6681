// The controller's side of the end-to-end handshake, free of I/O.
//
// States (each left by one function):
//   (create)      chooses the pattern, starts SPAKE2 when pairing, writes
//                 Noise message 1 and encodes the HandshakeInit that the
//                 connect request carries.
//   FirstAnswer   on_answer: the host's first answer frame body. Known ends
//                 here; First and Pairing write the HandshakeFinish.
//   SecondAnswer  on_answer: the answer carrying the verdict.
//   Confirmed     the verdict accepted; the sealed confirmation to write.
//   Failed        `outcome()` names why; errors that the console shows as a
//                 particular problem carry a proto::Problem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/crypto/noise.hpp"
#include "quillet/link/crypto/spake2.hpp"
#include "quillet/link/handshake/policy.hpp"
#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/handshake.hpp"

namespace quillet::link::handshake {

// What a connect knows before it asks the relay (codes already checked).
struct ControllerParams {
  StaticKey identity;                            // the console identity
  std::uint32_t control_code = 0;                // the host's, as dialled
  std::optional<std::string> pairing_code;       // without blanks and hyphens
  std::optional<crypto::PublicKey> saved_host_key;
  proto::ControllerIntro intro;                  // settings are clamped here
};

// The pattern a connect uses: a pairing code pairs, a saved key is Known,
// otherwise first contact.
[[nodiscard]] proto::HandshakePattern choose_pattern(const ControllerParams& params);

enum class ControllerOutcome : std::uint8_t {
  Running,
  Confirmed,
  AnswerMalformed,      // the answer frame didn't decode
  Refused,              // a refusal in an answer: its Problem
  NoPairingAnswer,      // "the host didn't answer the pairing"
  BadPairingAnswer,     // "bad pairing message from the host"
  NoHandshakeMessage,   // "the host sent no handshake message"
  HostKeyChanged,       // Known: message 2 failed
  HostMessageFailed,    // "the host's handshake message failed authentication"
  NotFinished,          // "the handshake didn't finish"
  KeyScheduleFailed,
  NoVerdict,            // "the host sent no verdict"
  VerdictUnopened,      // the OpenError's text
  VerdictMalformed,     // the decode error
  PeerIncompatible,     // verdict version not ours
  PairingRequired,      // verdict PairingRequired
  RefusedByVerdict,     // "the host refused the connection (…)"
  InternalError,
};
[[nodiscard]] std::string_view controller_outcome_name(ControllerOutcome o);

// After an answer: write `frame` (if any), then read the next answer, or
// end. The HandshakeFinish goes under the handshake writer's deadline, the
// confirmation under the confirmation writer's.
struct ControllerStep {
  enum class Next : std::uint8_t { AwaitAnswer, Confirmed, Failed };
  Next next = Next::Failed;
  std::optional<Bytes> frame;  // HandshakeFinish with AwaitAnswer, sealed confirmation with Confirmed
  std::optional<base::Error> error;
};

// What an established handshake hands to the session: the Control opener has
// opened the verdict and the Control sealer sealed the confirmation (both at
// counter 1 now).
struct ControllerResult {
  crypto::SessionKeys keys;
  crypto::PublicKey host_key{};
  std::string safety_code;
  proto::HandshakePattern pattern = proto::HandshakePattern::Known;
  std::uint16_t verdict_version = proto::kVerdictVersion;
};

class ControllerHandshake {
 public:
  // Everything before the connect request. Fails with "the handshake
  // message is too large" for an init beyond 16,384 bytes, or the Noise or
  // SPAKE2 error.
  [[nodiscard]] static base::Result<ControllerHandshake> create(ControllerParams params);
  ControllerHandshake(ControllerHandshake&&) noexcept = default;
  ControllerHandshake& operator=(ControllerHandshake&&) noexcept = default;

  // The encoded HandshakeInit, at most 16,384 bytes.
  [[nodiscard]] const Bytes& init() const { return init_; }
  [[nodiscard]] proto::HandshakePattern pattern() const { return pattern_; }

  // The body of the host's next answer frame.
  [[nodiscard]] ControllerStep on_answer(ByteView body);

  [[nodiscard]] ControllerOutcome outcome() const { return outcome_; }
  // Once Confirmed; empty afterwards.
  [[nodiscard]] std::optional<ControllerResult> take_result();

 private:
  enum class State : std::uint8_t { FirstAnswer, SecondAnswer, Done };
  ControllerHandshake() = default;

  ControllerStep first_answer(const proto::HostAnswer& answer);
  ControllerStep conclude(const proto::HostAnswer& answer);
  ControllerStep fail(ControllerOutcome why, base::Error error);

  State state_ = State::FirstAnswer;
  ControllerOutcome outcome_ = ControllerOutcome::Running;
  proto::HandshakePattern pattern_ = proto::HandshakePattern::Known;
  Bytes intro_;  // encoded, the payload of the last message
  Bytes init_;
  std::optional<crypto::Spake2> spake_;
  std::optional<crypto::NoiseHandshake> noise_;
  std::optional<ControllerResult> result_;
};

}  // namespace quillet::link::handshake
