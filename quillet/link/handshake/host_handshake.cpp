/*
 * Decides whether a controller may open a session, by turning its handshake bytes into answers
 * and, at the end, session keys. `on_init` checks the first message, sets up Noise (with a key
 * from SPAKE2 when pairing) and prepares the host's reply; Known then goes straight to `conclude`,
 * while First and Pairing wait for `on_finish`, which leads there too. `conclude` derives the
 * keys, judges the controller against the policy and seals the verdict. Every ending passes
 * through `release`, which drops the pairing offer and the Noise state, so an object serves one
 * handshake only.
 */
#include "quillet/link/handshake/host_handshake.hpp"

#include <utility>

#include "quillet/base/log.hpp"
#include "quillet/link/crypto/labels.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/decode_error.hpp"

namespace quillet::link::handshake {
namespace {

const base::log::Target kLog{"quillet_link::handshake"};

using proto::HandshakePattern;
using proto::HandshakeRefusal;

// A controller may ask for more views than a host serves; the rest is dropped.
constexpr std::size_t kMaxViews = 4;

Bytes answer_frame(proto::HostAnswer answer) { return proto::encode_host_answer_frame(answer); }

}  // namespace

std::string_view admission_name(Admission a) { return a == Admission::Paired ? "Paired" : "Known"; }

std::string_view host_outcome_name(HostOutcome o) {
  switch (o) {
    case HostOutcome::Running: return "Running";
    case HostOutcome::Accepted: return "Accepted";
    case HostOutcome::InitTooLarge: return "InitTooLarge";
    case HostOutcome::InitMalformed: return "InitMalformed";
    case HostOutcome::UnsupportedPattern: return "UnsupportedPattern";
    case HostOutcome::PairingOff: return "PairingOff";
    case HostOutcome::BadPairingMessage: return "BadPairingMessage";
    case HostOutcome::FirstMessageFailed: return "FirstMessageFailed";
    case HostOutcome::FinishMalformed: return "FinishMalformed";
    case HostOutcome::WrongPairingCode: return "WrongPairingCode";
    case HostOutcome::LastMessageFailed: return "LastMessageFailed";
    case HostOutcome::NotFinished: return "NotFinished";
    case HostOutcome::IntroMalformed: return "IntroMalformed";
    case HostOutcome::KeyScheduleFailed: return "KeyScheduleFailed";
    case HostOutcome::PairingRevoked: return "PairingRevoked";
    case HostOutcome::RefusedIncompatible: return "RefusedIncompatible";
    case HostOutcome::RefusedPairingRequired: return "RefusedPairingRequired";
    case HostOutcome::InternalError: return "InternalError";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers that check
  // for it can warn when a new outcome lacks a name.
  return "?";
}

// Leaves `outcome_` and `result_` alone, since both are read after the handshake has ended.
void HostHandshake::release() {
  state_ = State::Done;
  // Dropping an offer that was not committed counts the attempt as failed.
  offer_.reset();
  noise_.reset();
  message2_.clear();
}

// Ends the handshake with an unsealed refusal code for the controller. The answer is marked
// best-effort, so the caller reports `error` even if the write fails.
HostStep HostHandshake::refuse(HostOutcome why, HandshakeRefusal refusal, base::Error error) {
  outcome_ = why;
  release();
  return HostStep{HostStep::Next::Failed, answer_frame({.refusal = refusal}), true, std::move(error)};
}

// Ends the handshake without telling the controller anything; only the host's caller learns the
// reason.
HostStep HostHandshake::fail(HostOutcome why, base::Error error) {
  outcome_ = why;
  release();
  return HostStep{HostStep::Next::Failed, std::nullopt, false, std::move(error)};
}

HostStep HostHandshake::on_init(ByteView init_bytes) {
  // A second call doesn't restart the handshake: it ends one that is waiting for its finish and
  // drops its offer.
  if (state_ != State::Start) return fail(HostOutcome::InternalError, base::Error("the handshake has already begun"));
  // Checked before any decoding. The limit itself is allowed: 16,384 bytes pass and 16,385 are
  // refused.
  if (init_bytes.size() > proto::kHandshakeMessageLimit)
    return refuse(HostOutcome::InitTooLarge, HandshakeRefusal::Malformed,
                  base::Error("the controller's first handshake message is too large"));
  auto init = proto::decode_handshake_init(init_bytes);
  if (!init) return refuse(HostOutcome::InitMalformed, HandshakeRefusal::Malformed, std::move(init).error());
  pattern_ = init->pattern;
  auto params = crypto::noise_params(static_cast<std::uint32_t>(pattern_));
  if (!params)
    return refuse(HostOutcome::UnsupportedPattern, HandshakeRefusal::Unsupported,
                  base::Error(fmt::format("unsupported end-to-end handshake pattern {}", proto::open_enum_text(pattern_))));

  StaticKey identity = policy_->host_static_key();
  std::optional<crypto::Spake2> spake;
  std::optional<crypto::Key32> psk;
  if (pattern_ == HandshakePattern::Pairing) {
    // From here on the attempt counts. Each exit before a successful commit drops the offer, and
    // so does destroying this object while it waits for a finish that never comes.
    offer_ = policy_->pairing_offer();
    if (!offer_)
      return refuse(HostOutcome::PairingOff, HandshakeRefusal::PairingUnavailable,
                    base::Error("a controller tried to pair, but pairing is off"));
    const auto password = crypto::pairing_password(policy_->host_control_code(), offer_->code());
    auto started = crypto::Spake2::start(crypto::Spake2Side::B, password.span(),
                                         crypto::label_bytes(crypto::labels::kSpake2IdentityA),
                                         crypto::label_bytes(crypto::labels::kSpake2IdentityB));
    if (!started) return fail(HostOutcome::InternalError, std::move(started).error());
    spake.emplace(std::move(*started));
    // An absent message is finished as an empty one, which fails.
    auto key = spake->finish(init->pairing ? ByteView(*init->pairing) : ByteView{});
    if (!key) return refuse(HostOutcome::BadPairingMessage, HandshakeRefusal::Malformed, base::Error("bad pairing message"));
    psk.emplace(std::move(*key));
  }

  // Noise mixes the prologue into its transcript, so both sides must have seen the same pattern
  // and the same pairing message. If either was changed on the way, authentication fails.
  crypto::NoiseConfig config{*params, false,
                             proto::e2e_prologue(pattern_, init->pairing ? std::optional<ByteView>(*init->pairing)
                                                                         : std::nullopt),
                             identity.secret};
  config.local_static_public = identity.public_key;
  config.psk = std::move(psk);
  auto noise = crypto::NoiseHandshake::create(std::move(config));
  if (!noise) return fail(HostOutcome::InternalError, std::move(noise).error());
  noise_.emplace(std::move(*noise));

  auto buffer = crypto::alloc_handshake_buffer();
  auto payload_size = noise_->read_message(init->noise, buffer);
  if (!payload_size) {
    // The failure looks the same for every pattern, so the pattern picks the answer: Known is told
    // UnknownKey, First and Pairing are told Malformed.
    const auto refusal = pattern_ == HandshakePattern::Known ? HandshakeRefusal::UnknownKey : HandshakeRefusal::Malformed;
    return refuse(HostOutcome::FirstMessageFailed, refusal,
                  base::Error(fmt::format("the controller's first handshake message failed authentication ({})",
                                          proto::open_enum_text(refusal))));
  }
  // Only Known carries a payload here (the intro); keep it past the write.
  Bytes payload(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*payload_size));

  auto written = noise_->write_message({}, buffer);
  if (!written) return fail(HostOutcome::InternalError, std::move(written).error());
  message2_.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written));

  // Nothing is sent yet under Known: `message2_` stays in the member until `conclude` puts it into
  // the same frame as the verdict.
  if (pattern_ == HandshakePattern::Known) return conclude(payload);

  state_ = State::AwaitFinish;
  // First and Pairing send the Noise reply now, so it is moved out. The `clear` gives the
  // moved-from member a definite empty state.
  proto::HostAnswer answer{.noise = std::move(message2_)};
  message2_.clear();
  // `spake` is a local and ends with this call. Its key has already gone into the Noise
  // configuration, so only its message is still needed.
  if (spake) answer.pairing = Bytes(spake->message().begin(), spake->message().end());
  return HostStep{HostStep::Next::AwaitFinish, answer_frame(std::move(answer)), false, std::nullopt};
}

HostStep HostHandshake::on_finish(ByteView body) {
  if (state_ != State::AwaitFinish)
    return fail(HostOutcome::InternalError, base::Error("no HandshakeFinish is expected now"));
  auto finish = proto::decode_handshake_finish(body);
  if (!finish) return fail(HostOutcome::FinishMalformed, proto::to_error(finish.error()));
  auto buffer = crypto::alloc_handshake_buffer();
  auto payload_size = noise_->read_message(finish->noise, buffer);
  // With Pairing, a failure here is read as a mistyped code, because the key derived from the code
  // is part of the Noise state. The refusal drops the offer, which counts the failed attempt.
  if (!payload_size) {
    if (pattern_ == HandshakePattern::Pairing)
      return refuse(HostOutcome::WrongPairingCode, HandshakeRefusal::PairingFailed,
                    base::Error("a controller entered a wrong pairing code"));
    return refuse(HostOutcome::LastMessageFailed, HandshakeRefusal::Malformed,
                  base::Error("the controller's last handshake message failed authentication"));
  }
  return conclude(std::span(buffer).first(*payload_size));
}

// Shared last stage of all patterns. `intro_payload` points into the caller's buffer and is
// decoded before this returns, so nothing keeps a reference to it.
HostStep HostHandshake::conclude(std::span<const std::uint8_t> intro_payload) {
  if (!noise_->finished()) return fail(HostOutcome::NotFinished, base::Error("the handshake didn't finish"));
  auto intro = proto::decode<proto::ControllerIntro>(intro_payload);
  if (!intro) return refuse(HostOutcome::IntroMalformed, HandshakeRefusal::Malformed, proto::to_error(intro.error()));
  auto secrets = crypto::finish_handshake(*noise_, crypto::HandshakeSide::Host);
  if (!secrets) return fail(HostOutcome::KeyScheduleFailed, std::move(secrets).error());
  // Copied out first, because the next line moves `secrets` away.
  const crypto::PublicKey controller_key = secrets->remote_static;
  HostResult result{crypto::derive_lane_keys(std::move(*secrets))};
  result.controller_key = controller_key;
  result.safety_code = result.keys.safety_code;
  result.pattern = pattern_;

  std::optional<proto::VerdictRefusal> refusal;
  // The version is judged before anything else, so a controller with another version gets
  // Incompatible even if it is admitted or typed the right code. In a pairing attempt the offer
  // then stays uncommitted and counts as failed.
  if (intro->version != proto::kE2eVersion) {
    refusal = proto::VerdictRefusal::Incompatible;
  } else if (pattern_ == HandshakePattern::Pairing) {
    result.admission = Admission::Paired;
  } else if (policy_->is_admitted(controller_key)) {
    result.admission = Admission::Known;
  } else {
    refusal = proto::VerdictRefusal::PairingRequired;
  }
  // The commit comes before the verdict is sealed, so a controller whose pairing was revoked never
  // gets an accepting one. It also comes before the answer is written, so the controller stays
  // paired even if that write fails.
  if (!refusal && offer_) {
    if (!offer_->commit(controller_key, intro->name))
      return refuse(HostOutcome::PairingRevoked, HandshakeRefusal::PairingUnavailable,
                    base::Error("pairing was revoked during the handshake"));
    offer_.reset();
    QLOG_INFO_F(kLog,
                (base::log::Fields{base::log::field("name", intro->name),
                                   base::log::field("key", proto::key_to_hex(controller_key))}),
                "a controller paired with this host");
  }

  // Acceptance and sealed refusal take the same path and differ only in `refusal`, so the verdict
  // is readable only with the session's keys.
  auto sealed = crypto::seal_bytes(result.keys.control.seal,
                                   proto::encode_host_verdict({proto::kVerdictVersion, refusal}));
  if (!sealed) return fail(HostOutcome::InternalError, std::move(sealed).error());
  proto::HostAnswer answer{.verdict = std::move(*sealed)};
  // Has to happen before `release`, which clears `message2_`. Under First and Pairing the reply
  // went out with the first answer.
  if (pattern_ == HandshakePattern::Known) answer.noise = std::move(message2_);
  Bytes frame = answer_frame(std::move(answer));
  release();

  // The derived keys go no further: `result_` is never set on this path, so `take_result` returns
  // nothing after a refusal.
  if (refusal) {
    outcome_ = *refusal == proto::VerdictRefusal::Incompatible ? HostOutcome::RefusedIncompatible
                                                               : HostOutcome::RefusedPairingRequired;
    return HostStep{HostStep::Next::Failed, std::move(frame), false,
                    base::Error(fmt::format("refused the controller: {}", proto::open_enum_text(*refusal)))};
  }
  intro->settings = intro->settings.clamped();
  // Keeps the first views in the controller's order: of six requested, the first four remain.
  if (intro->view.size() > kMaxViews) intro->view.resize(kMaxViews);
  result.intro = std::move(*intro);
  result_.emplace(std::move(result));
  outcome_ = HostOutcome::Accepted;
  return HostStep{HostStep::Next::Accepted, std::move(frame), false, std::nullopt};
}

std::optional<HostResult> HostHandshake::take_result() {
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset, a second
  // call would return that husk instead of nothing.
  std::optional<HostResult> r = std::move(result_);
  result_.reset();
  return r;
}

}  // namespace quillet::link::handshake
