// Both cores of the handshake talking to each other in memory, with hooks
// that change what travels between them.
#include <gtest/gtest.h>

#include <functional>

#include "quillet/base/bytes.hpp"
#include "quillet/link/handshake/controller_handshake.hpp"
#include "quillet/link/handshake/host_handshake.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::handshake {
namespace {

using proto::HandshakePattern;
using proto::HandshakeRefusal;
using proto::HostAnswer;
using proto::Problem;
using testing::FakePolicy;

// The pattern isn't passed on; it is steered through the optional fields, which choose_pattern
// reads: a code for Pairing, a saved key for Known, neither for First. Pairing dereferences the
// policy's code, so the policy must still have one when this is called.
ControllerParams controller(HandshakePattern pattern, const FakePolicy& host) {
  ControllerParams p{testing::static_key(1), host.control_code};
  if (pattern == HandshakePattern::Pairing) p.pairing_code = *host.pairing_code;
  if (pattern == HandshakePattern::Known) p.saved_host_key = *host.host.public_key;
  p.intro.name = "desk";
  p.intro.os = "Linux";
  // Both values lie outside the accepted range, so clamping shows on the host's side: 200 fps
  // arrives as 120 and 50 kbps as 100.
  p.intro.settings = {.fps = 200, .bitrate_kbps = 50};
  // Two views more than the host keeps, so that the cut to four can be seen.
  p.intro.view.assign(6, proto::StreamView{1, 720});
  return p;
}

// What may be changed on the way.
struct Tamper {
  // Gets the bare encoded HandshakeInit, which has no frame header. It is a copy: the controller
  // goes on with the init it wrote, so a change here makes the two sides disagree about what was
  // sent.
  std::function<void(Bytes& init)> init;
  // Runs on the decoded answer of round 0, whatever that answer is: a refusal, message 2, or for
  // Known the answer that also carries the verdict.
  std::function<void(HostAnswer&)> first_answer;
  // Gets the HandshakeFinish without its four header bytes. Known never gets this far, since it
  // ends with the first answer.
  std::function<void(Bytes& finish_body)> finish;
  // Replaces the accepting verdict with these plaintext bytes, sealed under
  // the host's key at counter 0.
  std::optional<Bytes> verdict;
  // Runs on the answer after which the host expects no finish. For First and Pairing that is
  // normally the second one; for Known, or a refusal of the init, it is the first, and then this
  // runs after the first_answer hook on the same answer.
  std::function<void(HostAnswer&)> second_answer;
};

// What both sides ended with. If the controller can't even be created, the host never runs and
// both outcomes stay Running, with ctl_error set.
struct Exchanged {
  HostOutcome host = HostOutcome::Running;
  ControllerOutcome ctl = ControllerOutcome::Running;
  std::optional<base::Error> host_error;
  std::optional<base::Error> ctl_error;
  // Copied before the hooks change an answer, so checks on these see what the host decided and not
  // what the controller was given.
  std::vector<HostAnswer> answers;  // as the host wrote them
  // Set as soon as the host accepts, even if the controller then rejects the answer that says so.
  std::optional<HostResult> host_result;
  std::optional<ControllerResult> ctl_result;
  std::optional<Bytes> confirmation;  // sealed frame

  [[nodiscard]] std::string host_text() const { return host_error ? host_error->chain_text() : ""; }
  [[nodiscard]] std::string ctl_text() const { return ctl_error ? ctl_error->chain_text() : ""; }
  // Empty both when there is no error and when the error chain carries no Problem; a caller that
  // must tell these apart looks at ctl_error.
  [[nodiscard]] std::optional<Problem> problem() const {
    if (!ctl_error) return std::nullopt;
    if (const Problem* p = ctl_error->find<Problem>()) return *p;
    return std::nullopt;
  }
};

// Drops the four header bytes in front of a frame's body. The frame must have at least that many;
// the init isn't framed and must not go through here.
Bytes body_of(const Bytes& frame) { return {frame.begin() + 4, frame.end()}; }

// Runs the whole exchange; the host's step goes first, as on the wire.
Exchanged exchange(FakePolicy& policy, ControllerParams params, const Tamper& tamper = {}) {
  // Each round of the loop delivers one host answer and, if the controller replies with a finish,
  // produces the next host step. Known is over in round 0, while First and Pairing take a finish
  // and a second answer in round 1. It ends when the host has no answer to give, or when the
  // controller fails or confirms.
  Exchanged run;
  // The deleter does nothing because the policy belongs to the caller, usually on its stack. The
  // host made from this pointer is local too, so it can't outlive the policy.
  auto policy_ptr = std::shared_ptr<FakePolicy>(&policy, [](FakePolicy*) {});
  auto ctl = ControllerHandshake::create(std::move(params));
  if (!ctl) {
    run.ctl_error = ctl.error();
    return run;
  }
  HostHandshake host(policy_ptr);
  Bytes init = ctl->init();
  if (tamper.init) tamper.init(init);
  HostStep step = host.on_init(init);
  for (int round = 0;; ++round) {
    // The host's result is recorded before its answer is looked at, because a step can fail
    // without an answer and the loop would then end with nothing noted. A failed step that does
    // have an answer still goes on to the controller, which must learn of the refusal.
    if (step.next == HostStep::Next::Failed) run.host_error = step.error;
    if (step.next == HostStep::Next::Accepted) run.host_result = host.take_result();
    run.host = host.outcome();
    if (!step.answer) break;
    auto answer = proto::decode_host_answer(body_of(*step.answer));
    EXPECT_TRUE(answer);
    run.answers.push_back(*answer);
    if (round == 0 && tamper.first_answer) tamper.first_answer(*answer);
    if (step.next == HostStep::Next::Accepted && tamper.verdict) {
      // The host has already sealed its own verdict, so its Control sealer stands at 1. Setting it
      // back lets the replacement take the place of that first message; sealing moves the counter
      // on to 1 again, where the session expects it.
      run.host_result->keys.control.seal.counter = 0;
      answer->verdict = crypto::seal_bytes(run.host_result->keys.control.seal, *tamper.verdict).value();
    }
    if (step.next != HostStep::Next::AwaitFinish && tamper.second_answer) tamper.second_answer(*answer);
    // The answer is encoded anew after the hooks, so the controller decodes the altered answer
    // itself, as it would from the wire.
    ControllerStep cstep = ctl->on_answer(body_of(proto::encode_host_answer_frame(*answer)));
    run.ctl = ctl->outcome();
    if (cstep.next == ControllerStep::Next::Failed) {
      run.ctl_error = cstep.error;
      break;
    }
    if (cstep.next == ControllerStep::Next::Confirmed) {
      run.confirmation = cstep.frame;
      run.ctl_result = ctl->take_result();
      break;
    }
    // The controller wants another answer although the host is finished. Going on would hand a
    // finish to a host that doesn't await one, so the two state machines disagree and the test
    // fails here.
    if (step.next != HostStep::Next::AwaitFinish) {
      ADD_FAILURE() << "the controller waits for an answer that won't come";
      break;
    }
    // A step that neither failed nor confirmed is AwaitAnswer, which comes with the
    // HandshakeFinish frame; the dereference relies on that.
    Bytes finish = body_of(*cstep.frame);
    if (tamper.finish) tamper.finish(finish);
    step = host.on_finish(finish);
  }
  return run;
}

// A sealed message ends with its counter, eight bytes in little-endian order. Reading from the end
// works for a bare sealed body, such as the verdict, as well as for a whole frame with its header,
// such as the confirmation. The input must hold at least eight bytes.
std::uint64_t counter_of(const Bytes& sealed) {
  return base::load_le<std::uint64_t>(sealed.data() + sealed.size() - 8);
}

// Runs each pattern untouched and then uses the resulting keys in both directions, which shows
// that the two sides derived the same ones and agree on where the counters stand.
TEST(HandshakeCore, EachPatternEstablishesWithMatchingKeysAndCounterZero) {
  struct Case {
    HandshakePattern pattern;
    bool admitted;
    Admission admission;
  };
  // Known and First need a controller key the host has admitted already. Pairing starts without
  // one, and the exchange itself gets it admitted, hence the different Admission.
  for (const Case c : {Case{HandshakePattern::Known, true, Admission::Known},
                       Case{HandshakePattern::First, true, Admission::Known},
                       Case{HandshakePattern::Pairing, false, Admission::Paired}}) {
    SCOPED_TRACE(proto::open_enum_text(c.pattern));
    FakePolicy policy;
    if (c.admitted) policy.admitted.push_back(testing::static_key(1).public_key.value());
    Exchanged run = exchange(policy, controller(c.pattern, policy));
    ASSERT_EQ(run.host, HostOutcome::Accepted) << run.host_text();
    ASSERT_EQ(run.ctl, ControllerOutcome::Confirmed) << run.ctl_text();
    ASSERT_TRUE(run.host_result && run.ctl_result && run.confirmation);
    // A mutable reference, like the next one, because opening and sealing below advance the
    // counters inside the keys.
    auto& h = *run.host_result;
    auto& c2 = *run.ctl_result;
    EXPECT_EQ(h.admission, c.admission);
    EXPECT_EQ(h.pattern, c.pattern);
    EXPECT_EQ(h.safety_code, c2.safety_code);
    EXPECT_EQ(h.controller_key, testing::static_key(1).public_key.value());
    EXPECT_EQ(c2.host_key, policy.host.public_key.value());
    // Known gets message 2 and the verdict in one answer. The other patterns need the controller's
    // finish in between, so their verdict comes in a second answer.
    EXPECT_EQ(run.answers.size(), c.pattern == HandshakePattern::Known ? 1u : 2u);

    // The host's intro is clamped and cut to four views.
    EXPECT_EQ(h.intro.name, "desk");
    EXPECT_EQ(h.intro.settings.fps, 120);
    EXPECT_EQ(h.intro.settings.bitrate_kbps, 100u);
    EXPECT_EQ(h.intro.view.size(), 4u);

    // The verdict and the confirmation are the first messages under the two
    // Control sending keys; the session's next frames carry counter 1.
    EXPECT_EQ(counter_of(*run.answers.back().verdict), 0u);
    EXPECT_EQ(counter_of(*run.confirmation), 0u);
    Bytes confirmation = body_of(*run.confirmation);
    // Opening works in place and leaves the plaintext that read_confirmation then takes. It must
    // come before the loop below: the confirmation is message 0 from the controller, and the
    // host's opener has to consume it before it meets message 1.
    ASSERT_TRUE(crypto::open_frame(h.keys.control.open, confirmation));
    EXPECT_TRUE(proto::read_confirmation(confirmation));
    for (bool host_sends : {true, false}) {
      // Sealer and opener are taken from opposite sides, so a message passes only if the host's
      // sending key is the controller's receiving key, and the other way round.
      auto& from = host_sends ? h.keys.control.seal : c2.keys.control.seal;
      auto& to = host_sends ? c2.keys.control.open : h.keys.control.open;
      Bytes msg{1, 2, 3};
      ASSERT_TRUE(crypto::seal(from, msg, 0));
      EXPECT_EQ(counter_of(msg), 1u);
      EXPECT_TRUE(crypto::open(to, msg)) << "host sends: " << host_sends;
    }
    // A successful pairing is recorded once, under the name from the controller's intro, and
    // doesn't count as a failed attempt.
    if (c.pattern == HandshakePattern::Pairing) {
      ASSERT_EQ(policy.record->paired.size(), 1u);
      EXPECT_EQ(policy.record->paired[0].second, "desk");
      EXPECT_EQ(policy.record->failed_attempts, 0);
    }
  }
}

// A valid SPAKE2 message of side A for some other password.
Bytes other_spake_a() {
  // The message is well formed, so it passes as a pairing message where side A's is expected, and
  // the mismatch shows later. Given to the controller as the host's answer it is rejected at once,
  // because it comes from the controller's own side.
  const Bytes pw{9, 9, 9};
  auto s = crypto::Spake2::start(crypto::Spake2Side::A, pw, crypto::label_bytes("a"), crypto::label_bytes("b"));
  return Bytes(s->message().begin(), s->message().end());
}

// Decodes the init, lets f change its fields and encodes it again, so the host gets a well-formed
// message that differs from the one the controller built its handshake on. The bytes passed in
// must decode.
void rewrite_init(Bytes& bytes, const std::function<void(proto::HandshakeInit&)>& f) {
  auto init = proto::decode_handshake_init(bytes).value();
  f(init);
  bytes = proto::encode_to_bytes(init);
}

// Each case spoils one thing and checks both ends of it: the host's outcome and error text, what
// its last answer carried, and the Problem the controller makes of it.
TEST(HandshakeCore, HostRefusalsReachTheControllerAsTheirProblem) {
  struct Case {
    std::string name;
    HandshakePattern pattern;
    // Runs after the parameters were built from the policy, so a change to one side makes it
    // disagree with the other: for a host key changed here, the controller still holds the old
    // one.
    std::function<void(FakePolicy&, ControllerParams&, Tamper&)> set_up;
    HostOutcome host;
    // A plain refusal ends the handshake before a verdict exists; a refusing verdict comes from a
    // handshake that completed, and so travels sealed.
    std::optional<HandshakeRefusal> refusal;  // none: a sealed verdict refuses
    std::string host_error;
    ControllerOutcome ctl;
    Problem problem;
  };
  const auto failed = [](std::string s) { return Problem::failed(std::move(s)); };
  const auto kind = [](Problem::Kind k) { return Problem::of(k); };
  const std::vector<Case> cases = {
      {"init too large", HandshakePattern::First,
       [](FakePolicy&, ControllerParams&, Tamper& t) { t.init = [](Bytes& b) { b.resize(16385, 0); }; },
       HostOutcome::InitTooLarge, HandshakeRefusal::Malformed, "the controller's first handshake message is too large",
       ControllerOutcome::Refused, failed("end-to-end handshake failed: Malformed")},
      {"init undecodable", HandshakePattern::First,
       [](FakePolicy&, ControllerParams&, Tamper& t) { t.init = [](Bytes& b) { b = {0xA0}; }; },
       HostOutcome::InitMalformed, HandshakeRefusal::Malformed, "HandshakeInit::pattern",
       ControllerOutcome::Refused, failed("end-to-end handshake failed: Malformed")},
      {"unknown pattern", HandshakePattern::First,
       [](FakePolicy&, ControllerParams&, Tamper& t) {
         // The value 7 survives decoding, since unknown enum values are kept. The host therefore
         // refuses it as unsupported and not as malformed, and can name it as Unknown(7).
         t.init = [](Bytes& b) { rewrite_init(b, [](auto& i) { i.pattern = static_cast<HandshakePattern>(7); }); };
       },
       HostOutcome::UnsupportedPattern, HandshakeRefusal::Unsupported, "unsupported end-to-end handshake pattern Unknown(7)",
       ControllerOutcome::Refused, failed("end-to-end handshake failed: Unsupported")},
      {"pairing off", HandshakePattern::Pairing,
       [](FakePolicy& p, ControllerParams&, Tamper&) { p.pairing_code.reset(); },
       HostOutcome::PairingOff, HandshakeRefusal::PairingUnavailable, "a controller tried to pair, but pairing is off",
       ControllerOutcome::Refused, kind(Problem::Kind::PairingUnavailable)},
      {"pairing message missing", HandshakePattern::Pairing,
       [](FakePolicy&, ControllerParams&, Tamper& t) {
         t.init = [](Bytes& b) { rewrite_init(b, [](auto& i) { i.pairing.reset(); }); };
       },
       HostOutcome::BadPairingMessage, HandshakeRefusal::Malformed, "bad pairing message",
       ControllerOutcome::Refused, failed("end-to-end handshake failed: Malformed")},
      {"pairing message swapped in transit", HandshakePattern::Pairing,
       [](FakePolicy&, ControllerParams&, Tamper& t) {
         // The host can't see from the message alone that it was swapped. It goes on to the
         // controller's first Noise message, which then fails authentication, so this is reported
         // as Malformed and not as a wrong pairing code.
         t.init = [](Bytes& b) { rewrite_init(b, [](auto& i) { i.pairing = other_spake_a(); }); };
       },
       HostOutcome::FirstMessageFailed, HandshakeRefusal::Malformed,
       "the controller's first handshake message failed authentication (Malformed)",
       ControllerOutcome::Refused, failed("end-to-end handshake failed: Malformed")},
      {"host key changed", HandshakePattern::Known,
       [](FakePolicy& p, ControllerParams&, Tamper&) { p.host = testing::static_key(77); },
       HostOutcome::FirstMessageFailed, HandshakeRefusal::UnknownKey,
       "the controller's first handshake message failed authentication (UnknownKey)",
       ControllerOutcome::Refused, kind(Problem::Kind::HostKeyChanged)},
      {"wrong pairing code", HandshakePattern::Pairing,
       [](FakePolicy&, ControllerParams& c, Tamper&) { c.pairing_code = "482914"; },
       HostOutcome::WrongPairingCode, HandshakeRefusal::PairingFailed, "a controller entered a wrong pairing code",
       ControllerOutcome::Refused, kind(Problem::Kind::PairingFailed)},
      {"pairing code for another host's control code", HandshakePattern::Pairing,
       [](FakePolicy&, ControllerParams& c, Tamper&) { c.control_code = 654321; },
       HostOutcome::WrongPairingCode, HandshakeRefusal::PairingFailed, "a controller entered a wrong pairing code",
       ControllerOutcome::Refused, kind(Problem::Kind::PairingFailed)},
      {"last message altered", HandshakePattern::First,
       [](FakePolicy& p, ControllerParams&, Tamper& t) {
         // With the key admitted, an unpaired controller is ruled out as the reason for the
         // refusal.
         p.admitted.push_back(testing::static_key(1).public_key.value());
         // Flipping a bit in the last byte changes the Noise message but not the encoding around
         // it, so the finish still decodes and fails at authentication.
         t.finish = [](Bytes& b) { b.back() ^= 1; };
       },
       HostOutcome::LastMessageFailed, HandshakeRefusal::Malformed,
       "the controller's last handshake message failed authentication",
       ControllerOutcome::Refused, failed("end-to-end handshake failed: Malformed")},
      {"pairing revoked meanwhile", HandshakePattern::Pairing,
       [](FakePolicy& p, ControllerParams&, Tamper&) { p.revoke_during_handshake = true; },
       HostOutcome::PairingRevoked, HandshakeRefusal::PairingUnavailable, "pairing was revoked during the handshake",
       ControllerOutcome::Refused, kind(Problem::Kind::PairingUnavailable)},
      {"first contact, not paired", HandshakePattern::First, [](FakePolicy&, ControllerParams&, Tamper&) {},
       HostOutcome::RefusedPairingRequired, std::nullopt, "refused the controller: PairingRequired",
       ControllerOutcome::PairingRequired, kind(Problem::Kind::PairingRequired)},
      {"intro version 2, although paired", HandshakePattern::Known,
       [](FakePolicy& p, ControllerParams& c, Tamper&) {
         // Admitting the key shows that the version decides even for a controller that is paired.
         p.admitted.push_back(testing::static_key(1).public_key.value());
         c.intro.version = 2;
       },
       HostOutcome::RefusedIncompatible, std::nullopt, "refused the controller: Incompatible",
       ControllerOutcome::RefusedByVerdict, failed("the host refused the connection (Incompatible)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePolicy policy;
    // This must come before set_up: a Pairing case takes the code out of the policy, and one of
    // the cases removes it there.
    ControllerParams params = controller(c.pattern, policy);
    Tamper tamper;
    c.set_up(policy, params, tamper);
    Exchanged run = exchange(policy, std::move(params), tamper);
    EXPECT_EQ(host_outcome_name(run.host), host_outcome_name(c.host));
    EXPECT_NE(run.host_text().find(c.host_error), std::string::npos) << run.host_text();
    ASSERT_FALSE(run.answers.empty());
    // Depending on the case the refusal is in the first or the second answer; it is the last one
    // either way.
    const HostAnswer& last = run.answers.back();
    if (c.refusal) {
      EXPECT_EQ(last.refusal, c.refusal);
      EXPECT_FALSE(last.noise || last.verdict || last.pairing) << "a refusal carries nothing else";
    } else {
      EXPECT_FALSE(last.refusal);
      EXPECT_TRUE(last.verdict);
    }
    EXPECT_EQ(controller_outcome_name(run.ctl), controller_outcome_name(c.ctl)) << run.ctl_text();
    // An error without a Problem is compared as a plain failure with the error's own text, so one
    // expected value covers both kinds.
    EXPECT_EQ(run.problem().value_or(Problem::failed(run.ctl_text())), c.problem) << run.ctl_text();
    // A pairing attempt that didn't pair is counted as failed.
    EXPECT_EQ(policy.record->failed_attempts, policy.record->offers);
  }
}

// Here the host would accept, and what reaches the controller is altered instead. This pins down
// which check catches which defect.
TEST(HandshakeCore, ControllerChecksOfTheAnswers) {
  struct Case {
    std::string name;
    HandshakePattern pattern;
    // Holds hooks that are passed to exchange as they are; most cases set just one.
    Tamper tamper;
    ControllerOutcome ctl;
    std::string text;  // of the error, or of its Problem
  };
  const auto pairing_msg = [](Bytes b) { return [b](HostAnswer& a) { a.pairing = b; }; };
  // Swaps in a verdict after the host has accepted, so in these cases the host counts itself done
  // while the controller may still fail.
  const auto verdict = [](Bytes b) {
    Tamper t;
    t.verdict = std::move(b);
    return t;
  };
  // The pairing answer that is no group element keeps its first byte and its length, so it gets
  // past the checks that stop the cases before it. An altered message 2 means a changed host key
  // for Known, which holds a saved key to compare with, and a plain authentication failure for
  // First. A pairing field added to First's init goes unnoticed by the host but ends up in its
  // prologue, so it is the controller that finds out, at message 2.
  std::vector<Case> cases = {
      {"no pairing answer", HandshakePattern::Pairing, {.first_answer = [](HostAnswer& a) { a.pairing.reset(); }},
       ControllerOutcome::NoPairingAnswer, "the host didn't answer the pairing"},
      {"pairing answer from side A", HandshakePattern::Pairing, {.first_answer = pairing_msg(other_spake_a())},
       ControllerOutcome::BadPairingAnswer, "bad pairing message from the host"},
      {"pairing answer of 32 bytes", HandshakePattern::Pairing, {.first_answer = pairing_msg(Bytes(32, 0x42))},
       ControllerOutcome::BadPairingAnswer, "bad pairing message from the host"},
      {"pairing answer of 34 bytes", HandshakePattern::Pairing, {.first_answer = pairing_msg(Bytes(34, 0x42))},
       ControllerOutcome::BadPairingAnswer, "bad pairing message from the host"},
      {"pairing answer not a group element", HandshakePattern::Pairing,
       {.first_answer = [](HostAnswer& a) { std::fill(a.pairing->begin() + 1, a.pairing->end(), 0xFF); }},
       ControllerOutcome::BadPairingAnswer, "bad pairing message from the host"},
      {"UnknownKey after Known", HandshakePattern::Known,
       {.first_answer = [](HostAnswer& a) { a = {.refusal = HandshakeRefusal::UnknownKey}; }},
       ControllerOutcome::Refused, Problem::of(Problem::Kind::HostKeyChanged).text()},
      {"UnknownKey after First", HandshakePattern::First,
       {.first_answer = [](HostAnswer& a) { a = {.refusal = HandshakeRefusal::UnknownKey}; }},
       ControllerOutcome::Refused, "end-to-end handshake failed: UnknownKey"},
      {"no noise", HandshakePattern::First, {.first_answer = [](HostAnswer& a) { a.noise.reset(); }},
       ControllerOutcome::NoHandshakeMessage, "the host sent no handshake message"},
      {"message 2 altered, Known", HandshakePattern::Known, {.first_answer = [](HostAnswer& a) { a.noise->back() ^= 1; }},
       ControllerOutcome::HostKeyChanged, Problem::of(Problem::Kind::HostKeyChanged).text()},
      {"message 2 altered, First", HandshakePattern::First, {.first_answer = [](HostAnswer& a) { a.noise->back() ^= 1; }},
       ControllerOutcome::HostMessageFailed, "the host's handshake message failed authentication"},
      {"First's prologue changed in transit", HandshakePattern::First,
       {.init = [](Bytes& b) { rewrite_init(b, [](auto& i) { i.pairing = Bytes{1}; }); }},
       ControllerOutcome::HostMessageFailed, "the host's handshake message failed authentication"},
      {"no verdict, Known", HandshakePattern::Known, {.first_answer = [](HostAnswer& a) { a.verdict.reset(); }},
       ControllerOutcome::NoVerdict, "the host sent no verdict"},
      {"second answer empty", HandshakePattern::First, {.second_answer = [](HostAnswer& a) { a = {}; }},
       ControllerOutcome::NoVerdict, "the host sent no verdict"},
      {"verdict altered", HandshakePattern::First, {.second_answer = [](HostAnswer& a) { a.verdict->front() ^= 1; }},
       ControllerOutcome::VerdictUnopened, "a session frame failed authentication"},
      {"verdict version 2", HandshakePattern::First, verdict({0x81, 0x02}), ControllerOutcome::PeerIncompatible,
       Problem::peer_incompatible(2, 1).text()},
      {"verdict state 7", HandshakePattern::First, verdict({0x82, 0x01, 0x07}), ControllerOutcome::RefusedByVerdict,
       "the host refused the connection (Unknown(7))"},
      {"verdict not an array", HandshakePattern::First, verdict({0x01}), ControllerOutcome::VerdictMalformed, ""},
      {"verdict [1, null] accepts", HandshakePattern::First, verdict({0x82, 0x01, 0xF6}), ControllerOutcome::Confirmed,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePolicy policy;
    // The controller's key is admitted so that the host's own verdict accepts and the alteration
    // alone decides the outcome.
    policy.admitted.push_back(testing::static_key(1).public_key.value());
    Exchanged run = exchange(policy, controller(c.pattern, policy), c.tamper);
    EXPECT_EQ(controller_outcome_name(run.ctl), controller_outcome_name(c.ctl)) << run.ctl_text();
    EXPECT_NE(run.ctl_text().find(c.text), std::string::npos) << run.ctl_text();
  }
}

// The counterpart to the refused init of 16,385 bytes: the limit itself is still allowed. The
// padding isn't part of what the two sides authenticate, so the handshake completes as usual.
TEST(HandshakeCore, InitOfExactlyTheLimitIsTakenAndKnownNeedsNoFinish) {
  // An unknown key pads the init to 16,384 bytes; the host skips it.
  FakePolicy policy;
  policy.admitted.push_back(testing::static_key(1).public_key.value());
  Tamper t;
  t.init = [](Bytes& b) {
    // If this fails, it leaves the hook alone and not the test, and the init goes out unpadded.
    ASSERT_EQ(b[0], 0xA2);  // {0: pattern, 2: noise}
    // The map's first byte holds its entry count, which must go from two to three or the added
    // entry would be left over after the map.
    b[0] = 0xA3;
    // For an init of 200 bytes, pad is 16384 - 200 - 4 = 16180, written as the length bytes 0x3F
    // and 0x34, high byte first. Then 200 + 1 + 3 + 16180 gives 16,384.
    const std::size_t pad = 16384 - b.size() - 1 - 3;  // key 9, then a byte string header of 3 bytes
    b.push_back(0x09);
    b.push_back(0x59);
    b.push_back(static_cast<std::uint8_t>(pad >> 8));
    b.push_back(static_cast<std::uint8_t>(pad));
    // Fills in the byte string announced above; the buffer must end exactly where its length says.
    b.resize(16384, 0);
  };
  Exchanged run = exchange(policy, controller(HandshakePattern::Known, policy), t);
  EXPECT_EQ(run.host, HostOutcome::Accepted) << run.host_text();
  EXPECT_EQ(run.ctl, ControllerOutcome::Confirmed) << run.ctl_text();
}

TEST(HandshakeCore, UndecodableIntroAndFinishAreNamed) {
  // A controller of our own whose Known intro is not an intro.
  FakePolicy policy;
  // Prologue, controller secret and host key are those of a genuine Known init, so message 1
  // authenticates and the host gets as far as its payload. ControllerHandshake can't be used for
  // this, as it encodes a proper intro itself.
  auto noise = crypto::NoiseHandshake::create(
      {crypto::noise_params(0).value(), true, proto::e2e_prologue(HandshakePattern::Known, std::nullopt),
       testing::static_key(1).secret, std::nullopt, policy.host.public_key});
  ASSERT_TRUE(noise);
  auto buf = crypto::alloc_handshake_buffer();
  const Bytes not_an_intro{0x01};
  const std::size_t n = noise->write_message(not_an_intro, buf).value();
  // The buffer is larger than the message; just the n bytes written belong in the init.
  const Bytes init = proto::encode_handshake_init({HandshakePattern::Known, std::nullopt, Bytes(buf.begin(), buf.begin() + n)}).value();
  HostHandshake host(std::shared_ptr<FakePolicy>(&policy, [](FakePolicy*) {}));
  HostStep step = host.on_init(init);
  EXPECT_EQ(host.outcome(), HostOutcome::IntroMalformed);
  // The refusal is marked best effort: the host has failed already, whether or not the answer gets
  // through.
  ASSERT_TRUE(step.answer && step.best_effort);
  EXPECT_EQ(proto::decode_host_answer(body_of(*step.answer))->refusal, HandshakeRefusal::Malformed);

  // A HandshakeFinish without its message fails without an answer.
  FakePolicy policy2;
  auto ctl = ControllerHandshake::create(controller(HandshakePattern::First, policy2));
  HostHandshake host2(std::shared_ptr<FakePolicy>(&policy2, [](FakePolicy*) {}));
  // This policy has admitted no key, yet the host goes on: with First it judges the controller
  // after the finish, not at the init.
  ASSERT_EQ(host2.on_init(ctl->init()).next, HostStep::Next::AwaitFinish);
  const Bytes empty_array{0x80};
  HostStep finish = host2.on_finish(empty_array);
  EXPECT_EQ(host2.outcome(), HostOutcome::FinishMalformed);
  EXPECT_FALSE(finish.answer);
  // The error names the missing field, so that a log tells this apart from a finish that failed
  // authentication.
  EXPECT_NE(finish.error->chain_text().find("HandshakeFinish::noise"), std::string::npos) << finish.error->chain_text();
}

TEST(HandshakeCore, PatternFollowsWhatTheControllerKnows) {
  FakePolicy policy;
  auto both = controller(HandshakePattern::Pairing, policy);
  // Sets the second field too, which the helper never does, to see which of the two takes
  // precedence.
  both.saved_host_key = policy.host.public_key;
  EXPECT_EQ(choose_pattern(both), HandshakePattern::Pairing) << "a pairing code wins over a saved key";
  EXPECT_EQ(choose_pattern(controller(HandshakePattern::Known, policy)), HandshakePattern::Known);
  EXPECT_EQ(choose_pattern(controller(HandshakePattern::First, policy)), HandshakePattern::First);
}

}  // namespace
}  // namespace quillet::link::handshake
