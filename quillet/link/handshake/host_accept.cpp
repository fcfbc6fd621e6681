/*
 * Runs the host's handshake over the network: it opens the Control lane, feeds the controller's
 * bytes to a `HostHandshake` and writes the answers that come back. With Known one step decides
 * everything and a single answer is written. With First and Pairing the first answer goes out,
 * then the peer's Control lane and one frame from it are awaited before the second step. All
 * protocol decisions stay in `HostHandshake`; the code here acts only on the `HostStep` it gets.
 */
#include "quillet/link/handshake/host_accept.hpp"

#include <utility>

#include "quillet/base/log.hpp"
#include "quillet/link/handshake/handshake_io.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::link::handshake {
namespace {

const base::log::Target kLog{"quillet_link::handshake"};

// Writes the step's answer. A refusal's write is best-effort: the refusal
// itself is what the caller reports.
base::Awaitable<base::Result<void>> answer(quic::SendStream& control, const HostStep& step, base::Clock& clock) {
  if (!step.answer) co_return base::Result<void>{};
  auto written = co_await write_host_answer(control, *step.answer, clock);
  if (!written && !step.best_effort) co_return written;
  co_return base::Result<void>{};
}

}  // namespace

base::Awaitable<base::Result<HostAccepted>> accept_handshake(HostAcceptInput input) {
  base::Clock& clock = *input.clock;
  auto session_lanes = lanes::SessionLanes::create(input.router, input.session_id);
  auto opened = co_await lanes::open_lane(input.connection, input.session_id, lanes::LaneKind::control(), clock);
  auto control = QUILLET_CO_TRY(std::move(opened));
  HostHandshake handshake(input.policy);
  HostStep step = handshake.on_init(input.init);
  // The step owns its answer, so the init's bytes need not be held through the waits below.
  input.init.clear();
  std::optional<lanes::IncomingLane> peer_control;

  if (step.next == HostStep::Next::AwaitFinish) {
    auto answered = co_await answer(control, step, clock);
    QUILLET_CO_TRY(std::move(answered));
    // The wait for the lane and the read after it are bounded separately, so a slow controller can
    // take up to 10 s for each, 20 s together.
    auto arrived = co_await lanes::await_peer_lane(session_lanes.lane(lanes::LaneKind::control()),
                                                   clock.now() + kHandshakeStepLimit, clock);
    auto lane = QUILLET_CO_TRY(std::move(arrived));
    Bytes body;
    auto read = co_await read_handshake_frame(lane.stream, body, clock);
    QUILLET_CO_TRY(std::move(read));
    // Stored only after the frame was read, so a lane handed to the caller already stands behind
    // the HandshakeFinish.
    peer_control.emplace(std::move(lane));
    step = handshake.on_finish(body);
  }

  // Writes the closing answer, accepting or refusing. A sealed refusal is not best-effort, so if
  // its write fails, the write's error is returned in place of the refusal.
  auto answered = co_await answer(control, step, clock);
  QUILLET_CO_TRY(std::move(answered));
  // Each Failed step carries an error, so the dereference holds.
  if (step.next == HostStep::Next::Failed) co_return std::unexpected(std::move(*step.error));

  // An Accepted step is returned only after the result was stored, so it is present here.
  auto result = std::move(*handshake.take_result());
  QLOG_INFO_F(kLog,
              (base::log::Fields{base::log::field("session_id", input.session_id),
                                 base::log::field("admission", admission_name(result.admission)),
                                 base::log::field("controller", proto::key_to_hex(result.controller_key)),
                                 base::log::field("safety", result.safety_code)}),
              "end-to-end session established");
  co_return HostAccepted{std::move(result), std::move(session_lanes), std::move(control), std::move(peer_control)};
}

}  // namespace quillet::link::handshake
