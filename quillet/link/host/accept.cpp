/*
 * Brings one incoming session from its first handshake message to a set of running tasks. The
 * handshake yields the keys, the host's Control stream and the session's lanes; these are then
 * split between a sending side, fed through a queue and channels, and a receiving side, which
 * merges the controller's streams and turns them into events. The caller gets the outer ends of
 * those channels together with the task handles, while the tasks own the inner ends. The wiring is
 * finished before the tasks that use it are spawned, since each spawn moves its inputs away.
 */
#include "quillet/link/host/accept.hpp"

#include <utility>

#include "quillet/base/log.hpp"
#include "quillet/link/handshake/host_accept.hpp"
#include "quillet/link/direct/offer_addresses.hpp"
#include "quillet/link/files/lane_reader.hpp"
#include "quillet/link/host/host_policy.hpp"
#include "quillet/link/host/media_writer.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/paths/datagram.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::host {
namespace {

const base::log::Target kLog{"quillet_link::host"};

using base::Awaitable;
using base::Result;

// Passes the writer's result on through a channel instead of a return value. The one caller
// creates that channel with room for one result and this sends just once, so try_send has room
// without waiting; if the receiver is already gone, the result is dropped.
base::Awaitable<void> run_writer(MediaWriterInputs inputs, base::Sender<Result<void>> outcome) {
  auto ended = co_await host_media_writer(std::move(inputs));
  (void)outcome.try_send(std::move(ended));
}

// `events` is a copy of the Control events' sender that the direct-path task
// reaches only weakly: it goes with this task, so the channel still closes
// when the receive loop ends.
base::Awaitable<void> run_streams(SessionStreams streams, std::uint64_t session_id,
                                  std::shared_ptr<base::Sender<HostEvent>> events) {
  auto ended = co_await session_streams_task(std::move(streams));
  events.reset();
  // A failure of the receive loop goes no further than this debug line, because the task returns
  // nothing. The rest of the session learns of the end from its event channels closing.
  if (!ended) {
    QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("session_id", session_id)}),
                 "the controller's lanes failed: {:#}", ended.error());
  }
}

// Nothing here checks that `lane_class` and `kind` name the same lane, so callers must pass them
// in matching pairs. The open state is moved in, which leaves the merger as its one holder.
ControllerLane merged(base::Executor ex, lanes::LaneClass lane_class, base::Receiver<lanes::IncomingLane> streams,
                      crypto::OpenState open, const merge::MergeShared& shared, proto::LaneKind kind) {
  return ControllerLane{merge::Merger::create(std::move(ex), lane_class, 0, std::move(streams), std::move(open), shared),
                        kind};
}

}  // namespace

// Moves the init message out of `start`, so a second call on the same start would not find it
// again; the other fields stay usable. The clock is kept by address and must outlive these inputs.
AcceptInputs AcceptInputs::from(SessionStart& start, base::Clock& clock) {
  AcceptInputs in{start.connection, start.router, start.incoming.session_id, std::move(start.incoming.init),
                  start.code, start.handler, &clock};
  in.direct_host = start.direct_host;
  in.observed = direct::endpoint_of(start.incoming.observed);
  in.candidates = start.candidates;
  return in;
}

// Each early return, from the handshake, the Bulk lane or adding the peer's Control stream, comes
// before the first spawn here, so a failure leaves none of these tasks running. `inputs.clock` is
// dereferenced unchecked and must be set; its address also goes to the tasks, so the clock has to
// outlive them too.
Awaitable<Result<AcceptedSession>> accept_end_to_end(AcceptInputs inputs) {
  auto ex = co_await base::asio::this_coro::executor;
  base::Clock& clock = *inputs.clock;
  const std::uint64_t id = inputs.session_id;
  handshake::HostAcceptInput handshake_input{inputs.connection,
                                             inputs.router,
                                             id,
                                             std::move(inputs.init),
                                             std::make_shared<HandlerPolicy>(inputs.handler, inputs.control_code),
                                             &clock};
  auto handshaken = co_await handshake::accept_handshake(std::move(handshake_input));
  auto hs = QUILLET_CO_TRY(std::move(handshaken));
  auto bulk_opened = co_await lanes::open_lane(inputs.connection, id, lanes::LaneKind::bulk(), clock);
  auto bulk = QUILLET_CO_TRY(std::move(bulk_opened));

  // A reference, not a copy: the seal and open halves are moved out one at a time below, the seal
  // halves to the sending side and the open halves to the receiving side. None of them may be used
  // again after its move.
  crypto::SessionKeys& keys = hs.result.keys;
  AcceptedSession s;
  s.session_id = id;
  s.intro = std::move(hs.result.intro);
  s.controller_key = hs.result.controller_key;
  s.admission = hs.result.admission;
  s.safety_code = hs.result.safety_code;
  s.shared = paths::SessionShared::create(ex, inputs.connection, clock);
  // One queue with several holders: the session and the file sender put into it through `s.send`,
  // the direct path gets it as its control queue, and the writer drains it.
  auto queue = std::make_shared<queue::SendQueue>(ex);
  s.send.emplace(queue);
  // No limit on what an offer may send over the relay: the relay carries
  // whatever the session sends.
  files::FilesParts file_parts;
  file_parts.runtime = ex;
  file_parts.session = s.shared;
  file_parts.sink = std::make_shared<FileSender>(*s.send);
  file_parts.session_id = id;
  file_parts.files_own = keys.files_own;
  file_parts.files_peer = keys.files_peer;
  file_parts.instance = files::next_files_instance();
  file_parts.clock = &clock;
  s.files = files::Files::create(std::move(file_parts));
  s.last_heard = std::make_shared<LastHeard>(clock.now());
  s.mic = std::make_shared<MicPacketSlot>();

  MediaWriterInputs writer{s.shared, id, queue, QueueLane{std::move(keys.control.seal), std::move(hs.control)},
                           QueueLane{std::move(keys.bulk.seal), std::move(bulk)}, {}, std::nullopt, &clock};
  // The position in `writer.video` is the stream number, so streams must be pushed in order of
  // `n`. Each in-flight record is shared by the session, the writer and the receive loop, which
  // copies the array further down and so needs it filled by then.
  for (std::size_t n = 0; n < kVideoStreams; ++n) {
    s.in_flight[n] = std::make_shared<InFlightFrames>();
    auto [tx, rx] = base::channel<Bytes>(ex, kVideoFrameQueue);
    s.video[n] = std::move(tx);
    writer.video.push_back(VideoStreamInput{std::move(rx), std::move(keys.video[n].seal), s.in_flight[n]});
  }
  auto [audio_tx, audio_rx] = base::channel<crypto::SharedBytes>(ex, kAudioPacketQueue);
  s.audio = std::move(audio_tx);
  writer.audio.emplace(AudioInput{std::move(audio_rx), std::move(keys.audio.seal)});

  // With First and Pairing the controller's Control lane carried its last
  // handshake frame and goes on as the lane's relay stream; with Known it
  // is still in the session's channel.
  auto& lanes = hs.lanes;
  const auto merge_shared = merge::MergeShared::create(ex, clock);
  SessionStreams streams;
  streams.control.emplace(merged(ex, lanes::LaneClass::Control, std::move(lanes.lane(lanes::LaneKind::control())),
                                 std::move(keys.control.open), merge_shared, proto::LaneKind::control()));
  if (hs.peer_control) QUILLET_CO_TRY(streams.control->merger.add_stream(std::move(*hs.peer_control)));
  streams.bulk.emplace(merged(ex, lanes::LaneClass::Bulk, std::move(lanes.lane(lanes::LaneKind::bulk())),
                              std::move(keys.bulk.open), merge_shared, proto::LaneKind::bulk()));
  streams.control_datagrams = std::move(lanes.control_datagrams());
  streams.audio_datagrams = std::move(lanes.audio());
  streams.control_open = std::move(keys.control_datagrams.open);
  streams.audio_open = std::move(keys.audio.open);
  // The session is returned without waiting for the controller's confirmation. The receive loop
  // holds the sending end, and the caller can wait on the other.
  auto [confirmed_tx, confirmed_rx] = base::oneshot<Confirmed>(ex);
  streams.confirmed.emplace(std::move(confirmed_tx));
  s.confirmation.emplace(std::move(confirmed_rx));
  auto [control_tx, control_rx] = base::channel<HostEvent>(ex, kControlEvents);
  auto [bulk_tx, bulk_rx] = base::channel<HostEvent>(ex, kBulkEvents);
  streams.control_events = std::move(control_tx);
  streams.bulk_events = std::move(bulk_tx);
  s.control_events = std::move(control_rx);
  s.bulk_events = std::move(bulk_rx);
  // The direct path's inboxes; without its task what comes for it is dropped.
  auto [echoes_tx, echoes_rx] = base::channel<EchoSample>(ex, kEchoSamples);
  auto [offers_tx, offers_rx] = base::channel<proto::DirectOffer>(ex, kDirectOffers);
  auto [running_tx, running_rx] = base::channel<direct::SessionRunning>(ex, 1);
  streams.echoes = std::move(echoes_tx);
  streams.dispatch.offers = std::move(offers_tx);
  // Owns the sender, so it can be called after this function has returned. The result is ignored,
  // which makes the call harmless when no direct path was started and the receiver is gone.
  s.running = [tx = std::move(running_tx)]() mutable { (void)tx.try_send({}); };
  streams.dispatch.session_id = id;
  streams.dispatch.last_heard = s.last_heard;
  streams.dispatch.input_clock = std::make_shared<SharedInputClock>(clock.now());
  streams.dispatch.clock = &clock;
  streams.dispatch.files = s.files;
  // Shared by the pong reply and the direct path, so that both seal control datagrams with one
  // seal state instead of each keeping its own for the same key.
  auto sealer = std::make_shared<paths::DatagramSealer>(id, std::move(keys.control_datagrams.seal));
  streams.pong = [shared = s.shared, sealer](std::uint64_t t) { send_pong(*shared, *sealer, t); };
  streams.in_flight = s.in_flight;
  streams.feedback = inputs.feedback;
  streams.mic = s.mic;

  // Has to be copied after the sender is stored in `streams` and before `streams` is moved into
  // its task.
  auto keyframes = std::make_shared<base::Sender<HostEvent>>(streams.control_events);

  auto [outcome_tx, outcome_rx] = base::channel<Result<void>>(ex, 1);
  s.tasks.writer_outcome = std::move(outcome_rx);
  s.tasks.writer = base::spawn(ex, run_writer(std::move(writer), std::move(outcome_tx)), "session writer");
  if (inputs.direct_host) {
    direct::DirectHostInputs direct_inputs;
    direct_inputs.observed = inputs.observed;
    direct_inputs.direct_host = inputs.direct_host;
    direct_inputs.shared = s.shared;
    direct_inputs.sealer = sealer;
    direct_inputs.feedback = inputs.feedback;
    // A path switch asks every stream for a keyframe, without waiting.
    direct_inputs.request_keyframe = [weak = std::weak_ptr(keyframes)] {
      // The lock fails once the receive loop has ended and dropped its reference. If the event
      // channel is full, the request is dropped.
      if (auto events = weak.lock()) (void)events->try_send(HostEvent{HostEvent::Keyframe{0, std::nullopt}});
    };
    direct_inputs.control = queue;
    direct_inputs.lanes = lanes.senders();
    direct_inputs.offers = std::move(offers_rx);
    direct_inputs.echoes = std::move(echoes_rx);
    direct_inputs.start = std::move(running_rx);
    direct_inputs.session_id = id;
    direct_inputs.candidates = inputs.candidates;
    direct_inputs.clock = &clock;
    s.tasks.direct = base::spawn(ex, direct::run_direct_host(std::move(direct_inputs)), "direct path");
  }
  s.tasks.streams = base::spawn(ex, run_streams(std::move(streams), id, std::move(keyframes)), "session receive loop");
  s.tasks.file_lanes =
      base::spawn(ex, files::file_lane_task(s.files, std::move(lanes.lane(lanes::LaneKind::file()))), "file lanes");
  // Moved last, because the mergers, the direct path's senders and the file lane task are all
  // taken from it above. `lanes` refers into the handshake result, which dies with this coroutine,
  // so the session must take it over here.
  s.tasks.lanes.emplace(std::move(lanes));
  co_return s;
}

}  // namespace quillet::link::host
