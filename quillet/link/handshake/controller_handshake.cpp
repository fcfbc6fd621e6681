/*
 * Computes the controller's handshake messages and checks the host's answers, leaving all reading
 * and writing to the caller. create() picks the pattern and prepares the opening message, then
 * on_answer() takes the host's answers in order. Under Known the first answer also brings the
 * verdict, so first_answer() goes straight on to conclude(); under First and Pairing it returns a
 * finish frame, and conclude() runs on a second answer. The Noise state is kept between these
 * calls, and a failed step ends the handshake for good. After a Confirmed step, take_result()
 * hands over the keys once.
 */
#include "quillet/link/handshake/controller_handshake.hpp"

#include <utility>

#include "quillet/link/crypto/labels.hpp"
#include "quillet/proto/decode_error.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::handshake {
namespace {

using proto::HandshakePattern;

// The view points into s, so it is valid only while s lives unchanged.
ByteView text_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Which of check_host_answer's checks refused the answer.
ControllerOutcome answer_refusal(const proto::HostAnswer& answer, const proto::AnswerExpectation& expect) {
  // The order of the tests matters: a refusal is reported as such even when parts of the answer
  // are missing too, and NoVerdict is what remains once the others are ruled out.
  if (answer.refusal) return ControllerOutcome::Refused;
  if (expect.pairing && !answer.pairing) return ControllerOutcome::NoPairingAnswer;
  if (expect.pairing) return ControllerOutcome::BadPairingAnswer;
  if (expect.noise && !answer.noise) return ControllerOutcome::NoHandshakeMessage;
  return ControllerOutcome::NoVerdict;
}

}  // namespace

std::string_view controller_outcome_name(ControllerOutcome o) {
  switch (o) {
    case ControllerOutcome::Running: return "Running";
    case ControllerOutcome::Confirmed: return "Confirmed";
    case ControllerOutcome::AnswerMalformed: return "AnswerMalformed";
    case ControllerOutcome::Refused: return "Refused";
    case ControllerOutcome::NoPairingAnswer: return "NoPairingAnswer";
    case ControllerOutcome::BadPairingAnswer: return "BadPairingAnswer";
    case ControllerOutcome::NoHandshakeMessage: return "NoHandshakeMessage";
    case ControllerOutcome::HostKeyChanged: return "HostKeyChanged";
    case ControllerOutcome::HostMessageFailed: return "HostMessageFailed";
    case ControllerOutcome::NotFinished: return "NotFinished";
    case ControllerOutcome::KeyScheduleFailed: return "KeyScheduleFailed";
    case ControllerOutcome::NoVerdict: return "NoVerdict";
    case ControllerOutcome::VerdictUnopened: return "VerdictUnopened";
    case ControllerOutcome::VerdictMalformed: return "VerdictMalformed";
    case ControllerOutcome::PeerIncompatible: return "PeerIncompatible";
    case ControllerOutcome::PairingRequired: return "PairingRequired";
    case ControllerOutcome::RefusedByVerdict: return "RefusedByVerdict";
    case ControllerOutcome::InternalError: return "InternalError";
  }
  // Reached only by a value outside the cases above. Leaving out a default case lets compilers
  // warn about an enumerator that has no name here.
  return "?";
}

HandshakePattern choose_pattern(const ControllerParams& params) {
  // A pairing code wins over a saved key: with both present the pattern is Pairing, and create()
  // leaves the saved key unused.
  if (params.pairing_code) return HandshakePattern::Pairing;
  if (params.saved_host_key) return HandshakePattern::Known;
  return HandshakePattern::First;
}

base::Result<ControllerHandshake> ControllerHandshake::create(ControllerParams params) {
  ControllerHandshake hs;
  hs.pattern_ = choose_pattern(params);
  const auto params_of = QUILLET_TRY(crypto::noise_params(static_cast<std::uint32_t>(hs.pattern_)));

  std::optional<Bytes> pairing;
  if (hs.pattern_ == HandshakePattern::Pairing) {
    const auto password = crypto::pairing_password(params.control_code, text_bytes(*params.pairing_code));
    auto spake = QUILLET_TRY(crypto::Spake2::start(crypto::Spake2Side::A, password.span(),
                                                   crypto::label_bytes(crypto::labels::kSpake2IdentityA),
                                                   crypto::label_bytes(crypto::labels::kSpake2IdentityB)));
    // Copied out before spake is moved away, because the message is needed twice: in the Noise
    // prologue and in the opening message.
    pairing.emplace(spake.message().begin(), spake.message().end());
    hs.spake_.emplace(std::move(spake));
  }

  // Noise fails unless both sides hold the same prologue, so a pattern or pairing message changed
  // on the way can't go unnoticed.
  crypto::NoiseConfig config{params_of, true,
                             proto::e2e_prologue(hs.pattern_, pairing ? std::optional<ByteView>(*pairing) : std::nullopt),
                             params.identity.secret};
  config.local_static_public = params.identity.public_key;
  // choose_pattern() returns Known only when a saved key is present, so remote_static is set
  // whenever this line runs.
  if (hs.pattern_ == HandshakePattern::Known) config.remote_static = params.saved_host_key;
  hs.noise_.emplace(QUILLET_TRY(crypto::NoiseHandshake::create(std::move(config))));

  // The clamp must come before the encoding, because the encoded bytes in intro_ are what gets
  // sent, here or in first_answer().
  params.intro.settings = params.intro.settings.clamped();
  hs.intro_ = proto::encode_to_bytes(params.intro);

  // Known sends the intro now, to a host whose key it holds; the others keep
  // it for the last message, once the host is authenticated.
  auto buffer = crypto::alloc_handshake_buffer();
  const ByteView payload = hs.pattern_ == HandshakePattern::Known ? ByteView(hs.intro_) : ByteView{};
  const std::size_t n = QUILLET_TRY(hs.noise_->write_message(payload, buffer));
  // The buffer is allocated before the message length is known, so only the first n bytes belong
  // to the message.
  proto::HandshakeInit init{hs.pattern_, std::move(pairing),
                            Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n))};
  hs.init_ = QUILLET_TRY(proto::encode_handshake_init(init));
  return hs;
}

// The common exit for failed steps. It records the outcome and drops the SPAKE2 and Noise states,
// and the move to Done keeps a later answer from resuming the handshake.
ControllerStep ControllerHandshake::fail(ControllerOutcome why, base::Error error) {
  outcome_ = why;
  state_ = State::Done;
  spake_.reset();
  noise_.reset();
  return ControllerStep{ControllerStep::Next::Failed, std::nullopt, std::move(error)};
}

ControllerStep ControllerHandshake::on_answer(ByteView body) {
  // Callers must stop after a Failed or Confirmed step. A further call ends up here and replaces
  // the outcome with InternalError.
  if (state_ == State::Done) return fail(ControllerOutcome::InternalError, base::Error("the handshake has ended"));
  auto answer = proto::decode_host_answer(body);
  if (!answer) return fail(ControllerOutcome::AnswerMalformed, proto::to_error(answer.error()));
  if (state_ == State::FirstAnswer) return first_answer(*answer);
  // The second answer's pairing and noise keys mean nothing any more.
  const proto::AnswerExpectation expect{.pattern = pattern_, .verdict = true};
  if (auto checked = proto::check_host_answer(*answer, expect); !checked)
    return fail(answer_refusal(*answer, expect), std::move(checked).error());
  return conclude(*answer);
}

ControllerStep ControllerHandshake::first_answer(const proto::HostAnswer& answer) {
  const bool known = pattern_ == HandshakePattern::Known;
  // A Noise message is required under all patterns. The pairing part is asked for only under
  // Pairing, and the verdict only under Known, where no second answer follows.
  const proto::AnswerExpectation expect{.pattern = pattern_,
                                        .pairing = pattern_ == HandshakePattern::Pairing,
                                        .noise = true,
                                        .verdict = known};
  if (auto checked = proto::check_host_answer(answer, expect); !checked)
    return fail(answer_refusal(answer, expect), std::move(checked).error());
  // spake_ is set only under Pairing, the same case in which the expectation above asks for
  // answer.pairing.
  if (spake_) {
    auto key = spake_->finish(*answer.pairing);
    if (!key) return fail(ControllerOutcome::BadPairingAnswer, base::Error("bad pairing message from the host"));
    // SPAKE2 also yields a key when the two codes differ, just not the same one on both sides. A
    // wrong code therefore shows up as failed authentication of a Noise message that depends on
    // this key, not as an error from finish().
    noise_->set_psk(*key);
  }
  auto buffer = crypto::alloc_handshake_buffer();
  if (!noise_->read_message(*answer.noise, buffer)) {
    // Under Known the host is not the one whose key was saved.
    if (known)
      return fail(ControllerOutcome::HostKeyChanged, proto::Problem::of(proto::Problem::Kind::HostKeyChanged).to_error());
    return fail(ControllerOutcome::HostMessageFailed, base::Error("the host's handshake message failed authentication"));
  }
  if (known) return conclude(answer);

  // Reuses the buffer, overwriting whatever payload the host's message left there.
  auto written = noise_->write_message(intro_, buffer);
  if (!written) return fail(ControllerOutcome::InternalError, std::move(written).error());
  state_ = State::SecondAnswer;
  return ControllerStep{
      ControllerStep::Next::AwaitAnswer,
      proto::encode_handshake_finish_frame({Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written))}),
      std::nullopt};
}

// Derives the lane keys from the finished Noise handshake, opens the verdict with them and, if it
// passes, seals the confirmation. Both callers first check the answer with verdict = true, which
// the dereference of answer.verdict relies on.
ControllerStep ControllerHandshake::conclude(const proto::HostAnswer& answer) {
  if (!noise_->finished()) return fail(ControllerOutcome::NotFinished, base::Error("the handshake didn't finish"));
  auto secrets = crypto::finish_handshake(*noise_, crypto::HandshakeSide::Controller);
  if (!secrets) return fail(ControllerOutcome::KeyScheduleFailed, std::move(secrets).error());
  // Copied first because the next statement moves secrets away.
  const crypto::PublicKey host_key = secrets->remote_static;
  ControllerResult result{crypto::derive_lane_keys(std::move(*secrets))};
  result.host_key = host_key;
  result.safety_code = result.keys.safety_code;
  result.pattern = pattern_;

  // The frame is opened in place and answer is const, so this copy holds the sealed bytes before
  // the call and the plain verdict after it.
  Bytes sealed_verdict = *answer.verdict;
  if (auto opened = crypto::open_frame(result.keys.control.open, sealed_verdict); !opened)
    return fail(ControllerOutcome::VerdictUnopened, std::move(opened).error());
  auto verdict = proto::decode_host_verdict(sealed_verdict);
  if (!verdict) return fail(ControllerOutcome::VerdictMalformed, proto::to_error(verdict.error()));
  result.verdict_version = verdict->version;
  if (auto checked = proto::check_host_verdict(*verdict); !checked) {
    // The version is compared first, so a verdict with another version counts as PeerIncompatible
    // whatever refusal it carries.
    const auto why = verdict->version != proto::kVerdictVersion ? ControllerOutcome::PeerIncompatible
                     : verdict->refusal == proto::VerdictRefusal::PairingRequired ? ControllerOutcome::PairingRequired
                                                                                  : ControllerOutcome::RefusedByVerdict;
    return fail(why, std::move(checked).error());
  }

  // Sealed in place while result is still local. If sealing fails, result_ stays empty and no keys
  // can be taken.
  Bytes confirmation = proto::confirmation_frame();
  if (auto sealed = crypto::seal_frame(result.keys.control.seal, confirmation); !sealed)
    return fail(ControllerOutcome::InternalError, std::move(sealed).error());
  spake_.reset();
  noise_.reset();
  state_ = State::Done;
  outcome_ = ControllerOutcome::Confirmed;
  result_.emplace(std::move(result));
  return ControllerStep{ControllerStep::Next::Confirmed, std::move(confirmation), std::nullopt};
}

std::optional<ControllerResult> ControllerHandshake::take_result() {
  std::optional<ControllerResult> r = std::move(result_);
  // A moved-from optional still counts as holding a value, so without this reset a second call
  // would return a hollow result instead of nullopt.
  result_.reset();
  return r;
}

}  // namespace quillet::link::handshake
