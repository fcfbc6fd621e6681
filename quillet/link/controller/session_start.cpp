/*
 * Turns a finished handshake into a running session. start_session splits the keys and lanes
 * between mergers, receiver and sealers, then hands the result to launch_session, which adds
 * queues, file transfer and the optional direct path and starts the task. The session task and its
 * table entry hold the same command queue, acknowledgement objects and file transfer, so work
 * given to the entry reaches the task. Much is handed on by move, so the order of the statements
 * matters in both functions.
 */
#include "quillet/link/controller/session_start.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/controller/file_peer.hpp"
#include "quillet/link/controller/held_input.hpp"
#include "quillet/link/direct/establish.hpp"
#include "quillet/link/direct/offer_addresses.hpp"
#include "quillet/link/merge/merger.hpp"

namespace quillet::link::controller {
namespace {

const base::log::Target kLog{"quillet_link::controller"};

using lanes::LaneClass;
using proto::LaneKind;

}  // namespace

// Consumes `starting`: lanes, keys and streams are moved out of it as the steps proceed, even when
// attaching the Control stream fails, so the same StartingSession can't be started twice.
base::Result<std::uint32_t> start_session(const std::shared_ptr<ControllerShared>& shared, StartingSession& starting) {
  const base::Executor ex = shared->runtime;
  base::Clock& clock = shared->clock;
  auto& established = starting.established;
  auto& keys = established.result.keys;
  // Should attaching fail, the registration goes with this.
  lanes::SessionLanes lanes = std::move(established.lanes);

  SessionLaunch launch;
  launch.session = paths::SessionShared::create(ex, starting.link->connection.connection, clock);
  // The datagram seal state is moved into this one object. The receiver and, later, the
  // acknowledgement slots share it, so both seal with the same state.
  launch.sealer =
      std::make_shared<paths::DatagramSealer>(starting.grant.session_id, std::move(keys.control_datagrams.seal));

  // One MergeShared serves all six mergers: Control, the four video streams and Bulk.
  auto merge_shared = merge::MergeShared::create(ex, clock);
  auto control = merge::Merger::create(ex, LaneClass::Control, 0, std::move(lanes.lane(LaneKind::control())),
                                       std::move(keys.control.open), merge_shared);
  // The host's Control lane came during the handshake: the merger's relay stream.
  QUILLET_TRY(control.add_stream(std::move(established.peer_control)));
  std::vector<std::unique_ptr<MergedLane>> video;
  // `i` picks the lane, the opening key and the merger's number together, so stream 2 reads video
  // lane 2 with video key 2. The three must stay in step.
  for (std::uint8_t i = 0; i < 4; ++i) {
    video.push_back(merged_lane(merge::Merger::create(ex, LaneClass::Video, i, std::move(lanes.lane(LaneKind::video(i))),
                                                      std::move(keys.video[i].open), merge_shared)));
  }
  auto bulk = merge::Merger::create(ex, LaneClass::Bulk, 0, std::move(lanes.lane(LaneKind::bulk())),
                                    std::move(keys.bulk.open), merge_shared);

  launch.receiver =
      spawn_receiver(ex, merged_lane(std::move(control)), merged_lane(std::move(bulk)), std::move(video),
                     AudioSource{std::move(lanes.audio()), std::move(keys.audio.open)},
                     ControlDatagramSource{std::move(lanes.control_datagrams()), std::move(keys.control_datagrams.open)},
                     DatagramSealing{launch.sealer, launch.session});
  // The seal state is moved, not made anew: sealing on Control goes on from where the handshake
  // left it.
  launch.control = LaneOut{std::move(established.control), std::move(keys.control.seal)};
  launch.bulk = LaneOut{std::move(established.bulk), std::move(keys.bulk.seal)};
  launch.audio_seal = std::move(keys.audio.seal);
  launch.files_own = keys.files_own;
  launch.files_peer = keys.files_peer;
  // Must follow every `lanes.lane(...)` above. What is still inside, such as the file lane, is
  // taken out in launch_session.
  launch.lanes.emplace(std::move(lanes));
  launch.direct = DirectStart{direct::endpoint_of(starting.grant.observed), starting.link->connection.endpoint,
                              starting.grant.session_id};
  launch.console = starting.params.console;
  launch.clipboard = starting.params.clipboard;
  launch.session_id = starting.grant.session_id;
  launch.control_code = starting.control_code;
  launch.host_name = starting.grant.host_name;
  launch.safety = established.result.safety_code;
  return launch_session(shared, std::move(launch));
}

std::uint32_t launch_session(const std::shared_ptr<ControllerShared>& shared, SessionLaunch launch) {
  const base::Executor ex = shared->runtime;
  base::Clock& clock = shared->clock;
  // The controller's own id, under which the table keeps the session. It is separate from
  // `launch.session_id`, which the relay granted.
  const std::uint32_t sid = shared->next_session_id();

  auto acks = std::make_shared<AckTable>();
  auto commands = CommandQueue::create(ex, clock);
  // The sending end has several holders: the file peer, the entry and, with a clipboard, the
  // task's `clipboard_out`.
  auto [bulk_tx, bulk_rx] = base::channel<Bytes>(ex, kBulkFrames);
  auto [mic_tx, mic_rx] = base::channel<Bytes>(ex, kMicPackets);
  auto file_peer = std::make_shared<ControllerFilePeer>(commands, bulk_tx);
  files::FilesParts file_parts;
  file_parts.runtime = ex;
  file_parts.session = launch.session;
  file_parts.sink = file_peer;
  file_parts.session_id = launch.session_id;
  file_parts.files_own = std::move(launch.files_own);
  file_parts.files_peer = std::move(launch.files_peer);
  file_parts.instance = files::next_files_instance();
  file_parts.clock = &clock;
  auto transfer = files::Files::create(std::move(file_parts));
  auto remote_offer = std::make_shared<RemoteOffer>();
  auto ack_slots = paths::AckSlots::create(ex, launch.session, launch.sealer, clock);
  auto [direct_tx, direct_rx] = base::channel<proto::DirectOffer>(ex, kDirectOffers);

  SessionParts parts;
  auto& ctx = parts.ctx;
  ctx.sid = sid;
  ctx.clock = &clock;
  ctx.console = launch.console;
  ctx.session = launch.session;
  ctx.sealer = launch.sealer;
  ctx.ack_slots = ack_slots;
  ctx.acks = acks;
  ctx.commands = commands;
  ctx.video_stats = launch.receiver.video_stats;
  ctx.files = transfer;
  // Empties `launch.receiver`, so `video_stats` has to be read before this. The host's direct
  // offers travel from the receive side through `direct_tx` to the direct-path task.
  parts.receive = ReceiveParts{std::move(launch.receiver), std::move(direct_tx)};
  parts.receive.remote_offer = remote_offer;
  parts.mic = MicParts{std::move(mic_rx), std::move(launch.audio_seal)};
  parts.control = std::move(launch.control);
  parts.bulk = std::move(launch.bulk);
  parts.bulk_frames = std::move(bulk_rx);
  parts.file_peer = std::move(file_peer);
  // Both are needed, as the direct path uses the lanes' senders. Without them `direct_rx` is
  // dropped when this function returns, and offers have no reader.
  if (launch.direct && launch.lanes) {
    direct::DirectSurroundings surroundings;
    surroundings.candidates = shared->config->candidates;
    surroundings.clock = &clock;
    // Answers to the host's offers go through the command queue, and so leave on the Control lane.
    parts.direct = direct::establish_direct(launch.direct->observed, launch.direct->endpoint,
                                            launch.direct->session_id, launch.session, launch.lanes->senders(),
                                            std::move(direct_rx), direct_msg_sender(commands), std::move(surroundings));
  }
  // `ctx.clock` is a bare pointer obtained through `shared` and owns nothing; the task holds
  // `shared` itself.
  parts.shared = shared;
  if (launch.lanes) parts.file_lanes = std::move(launch.lanes->lane(LaneKind::file()));
  // Comes after the senders and the file lane were taken. The lanes' registration now belongs to
  // the task's parts.
  parts.lanes = std::move(launch.lanes);

  SessionEntry entry;
  entry.commands = commands;
  entry.bulk_tx = std::move(bulk_tx);
  entry.acks = acks;
  entry.ack_slots = ack_slots;
  entry.mic_tx = std::move(mic_tx);
  entry.files = transfer;
  entry.remote_offer = remote_offer;
  entry.held_input = std::make_shared<HeldInput>();
  // Without clipboard access the entry's sync flag stays null. With it, entry and receive side
  // share one atomic, starting at the pair's second value, so a change made through either is seen
  // by the other.
  if (launch.clipboard) {
    entry.clipboard_sync = std::make_shared<std::atomic<bool>>(launch.clipboard->second);
    parts.receive.clipboard = launch.clipboard->first;
    parts.receive.clipboard_sync = entry.clipboard_sync;
    // Copied from the entry because the local `bulk_tx` has already been moved from.
    parts.clipboard_out = entry.bulk_tx;
  }
  // The task is spawned inside the callback, so the entry already carries its handle when it is
  // handed to the table. `parts` must be complete by now, as it is moved away here.
  shared->insert_session_with(sid, [&] {
    entry.task = base::spawn_detached(ex, session_task(std::move(parts)), "controller session");
    QLOG_INFO_F(kLog,
                (base::log::Fields{base::log::field("sid", sid), base::log::field("code", launch.control_code),
                                   base::log::field("host", launch.host_name),
                                   base::log::field("safety", launch.safety)}),
                "session established");
    // `entry` is captured by reference, so a plain return would try to copy it; the move has to be
    // written out.
    return std::move(entry);
  });
  return sid;
}

}  // namespace quillet::link::controller
