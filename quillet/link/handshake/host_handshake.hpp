// The host's side of the end-to-end handshake, free of I/O: the controller's
// bytes go in, the answers to write and the outcome come out.
//
// States (each left by one function):
//   Start        on_init: the HandshakeInit from the relay's Incoming.
//                Known finishes here; First and Pairing answer {pairing?,
//                noise} and go on.
//   AwaitFinish  on_finish: the controller's HandshakeFinish frame body.
//   Accepted     the session's keys and the controller's intro can be taken.
//   Failed       `outcome()` names why; the error says it in words.
// Every failure that the controller must hear of comes with its answer; the
// shell writes the answer, then fails. Whatever the outcome, the host key's
// copy, the SPAKE2 scalars and the Noise state are wiped when the handshake
// leaves Start or AwaitFinish for good.
#pragma once

#include <cstdint>
#include <memory>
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

// How an accepted controller got in: it paired just now, or had paired before.
enum class Admission : std::uint8_t { Paired = 0, Known = 1 };
[[nodiscard]] std::string_view admission_name(Admission a);

// Where the host's side ended, one name per row of its table of outcomes.
enum class HostOutcome : std::uint8_t {
  Running,                // not ended yet
  Accepted,               // verdict accepting, answer to write
  InitTooLarge,           // Malformed
  InitMalformed,          // Malformed
  UnsupportedPattern,     // Unsupported
  PairingOff,             // PairingUnavailable
  BadPairingMessage,      // Malformed
  FirstMessageFailed,     // UnknownKey (Known) or Malformed
  FinishMalformed,        // no answer: the HandshakeFinish didn't decode
  WrongPairingCode,       // PairingFailed
  LastMessageFailed,      // Malformed
  NotFinished,            // no answer
  IntroMalformed,         // Malformed
  KeyScheduleFailed,      // no answer
  PairingRevoked,         // PairingUnavailable
  RefusedIncompatible,    // sealed verdict [1, Incompatible]
  RefusedPairingRequired, // sealed verdict [1, PairingRequired]
  InternalError,          // the Noise or SPAKE2 library failed on our own input
};
[[nodiscard]] std::string_view host_outcome_name(HostOutcome o);

// What the shell does after a step: write `answer` (if any), then wait for
// the HandshakeFinish, or end with the handshake's outcome. A refusing answer
// is best-effort: the shell ignores its write's failure and returns `error`.
// Any other answer's write failure is the error returned.
struct HostStep {
  enum class Next : std::uint8_t { AwaitFinish, Accepted, Failed };
  Next next = Next::Failed;
  std::optional<Bytes> answer;  // a whole HostAnswer frame
  bool best_effort = false;
  std::optional<base::Error> error;  // with Failed
};

// What an accepted handshake hands to the session.
struct HostResult {
  crypto::SessionKeys keys;  // control.seal has sealed the verdict (counter 0)
  crypto::PublicKey controller_key{};
  std::string safety_code;
  proto::ControllerIntro intro;  // quality settings clamped, at most four views
  Admission admission = Admission::Known;
  proto::HandshakePattern pattern = proto::HandshakePattern::Known;
};

class HostHandshake {
 public:
  explicit HostHandshake(std::shared_ptr<HostPolicy> policy) : policy_(std::move(policy)) {}
  HostHandshake(HostHandshake&&) noexcept = default;
  HostHandshake& operator=(HostHandshake&&) noexcept = default;

  // Start: the bytes of the controller's HandshakeInit.
  [[nodiscard]] HostStep on_init(ByteView init);
  // AwaitFinish: the body of the controller's HandshakeFinish frame.
  [[nodiscard]] HostStep on_finish(ByteView body);

  [[nodiscard]] HostOutcome outcome() const { return outcome_; }
  [[nodiscard]] proto::HandshakePattern pattern() const { return pattern_; }
  // Once Accepted; empty afterwards.
  [[nodiscard]] std::optional<HostResult> take_result();

 private:
  enum class State : std::uint8_t { Start, AwaitFinish, Done };

  HostStep refuse(HostOutcome why, proto::HandshakeRefusal refusal, base::Error error);
  HostStep fail(HostOutcome why, base::Error error);
  HostStep conclude(std::span<const std::uint8_t> intro_payload);
  void release();

  std::shared_ptr<HostPolicy> policy_;
  State state_ = State::Start;
  HostOutcome outcome_ = HostOutcome::Running;
  proto::HandshakePattern pattern_ = proto::HandshakePattern::Known;
  std::unique_ptr<PairingOffer> offer_;
  std::optional<crypto::NoiseHandshake> noise_;
  Bytes message2_;  // sent with the verdict under Known
  std::optional<HostResult> result_;
};

}  // namespace quillet::link::handshake
