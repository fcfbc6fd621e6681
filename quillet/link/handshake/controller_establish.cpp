/*
 * Drives a ControllerHandshake over the session's lanes. Each frame read goes to on_answer(), and
 * the returned step decides whether to stop with an error, send a frame and read again, or send
 * the confirmation and leave the loop. The Bulk lane is opened only after that, and then the keys
 * and lanes are moved out together.
 */
#include "quillet/link/handshake/controller_establish.hpp"

#include <optional>
#include <utility>

#include "quillet/base/log.hpp"
#include "quillet/link/handshake/handshake_io.hpp"
#include "quillet/link/lanes/lane_io.hpp"

namespace quillet::link::handshake {
namespace {

const base::log::Target kSecureLog{"quillet_link::secure"};

}  // namespace

base::Awaitable<base::Result<ControllerEstablished>> establish_handshake(ControllerHandshake handshake,
                                                                         ControllerEstablishInput input) {
  base::Clock& clock = *input.clock;
  // Comes before the wait because the host's lane is received through it.
  auto session_lanes = lanes::SessionLanes::create(input.router, input.session_id);
  auto arrived = co_await lanes::await_peer_lane(session_lanes.lane(lanes::LaneKind::control()),
                                                 clock.now() + kHandshakeStepLimit, clock);
  auto peer = QUILLET_CO_TRY(std::move(arrived));
  auto opened = co_await lanes::open_lane(input.connection, input.session_id, lanes::LaneKind::control(), clock);
  auto control = QUILLET_CO_TRY(std::move(opened));

  Bytes body;
  // Known goes round once. First and Pairing go round twice, with the finish frame written in
  // between.
  for (;;) {
    auto read = co_await read_handshake_frame(peer.stream, body, clock);
    QUILLET_CO_TRY(std::move(read));
    ControllerStep step = handshake.on_answer(body);
    // A Failed step carries an error and no frame, and the other two carry a frame and no error,
    // so each dereference in this loop matches its case.
    if (step.next == ControllerStep::Next::Failed) co_return std::unexpected(std::move(*step.error));
    if (step.next == ControllerStep::Next::AwaitAnswer) {
      auto written = co_await write_handshake_finish(control, *step.frame, clock);
      QUILLET_CO_TRY(std::move(written));
      continue;
    }
    auto confirmed = co_await confirmation_deadline(control, *step.frame, clock);
    QUILLET_CO_TRY(std::move(confirmed));
    break;
  }

  // The loop is left only after a Confirmed step, which has stored the result, so the optional
  // holds a value.
  auto result = std::move(*handshake.take_result());
  QLOG_DEBUG_F(kSecureLog,
               (base::log::Fields{base::log::field("pattern", proto::open_enum_text(result.pattern)),
                                  base::log::field("version", result.verdict_version),
                                  base::log::field("safety", result.safety_code)}),
               "end-to-end handshake done");
  auto bulk_opened = co_await lanes::open_lane(input.connection, input.session_id, lanes::LaneKind::bulk(), clock);
  auto bulk = QUILLET_CO_TRY(std::move(bulk_opened));
  co_return ControllerEstablished{std::move(result), std::move(session_lanes), std::move(control), std::move(bulk),
                                  std::move(peer)};
}

}  // namespace quillet::link::handshake
