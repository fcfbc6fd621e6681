/*
 * Takes microphone packets from a channel and turns each into one sealed datagram. mic_sender
 * keeps the history for its whole run and passes it to send_mic_packet, which packs, seals, picks
 * a connection and sends. A failure at any of these steps gives up that send alone, and the loop
 * goes on to the next packet.
 */
#include "quillet/link/controller/mic_sender.hpp"

#include "quillet/base/log.hpp"
#include "quillet/link/controller/idle.hpp"

namespace quillet::link::controller {
namespace {

const base::log::Target kLog{"quillet_link::controller::session"};

}  // namespace

std::optional<Bytes> pack_mic_datagram(MicRedundancy& history, ByteView packet) {
  return paths::pack_audio_payload(history, packet);
}

void send_mic_packet(MicRedundancy& history, crypto::SealState& seal, const SessionContext& ctx, ByteView packet) {
  auto payload = pack_mic_datagram(history, packet);
  if (!payload) return;
  auto sealed = paths::seal_audio_datagram(seal, ctx.sealer->session_id(), *payload);
  if (!sealed) {
    QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("sid", ctx.sid)}),
                 "can't seal a microphone packet: {:#}", sealed.error());
    return;
  }
  std::optional<quic::Connection> path;
  // The path is chosen afresh for each packet; the relay also serves when the flag is set but
  // there is no direct connection.
  if (ctx.direct->load(std::memory_order_relaxed)) path = ctx.session->paths().direct();
  if (!path) path = ctx.session->relay();
  if (auto sent = path->send_datagram(*sealed); !sent) {
    QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("sid", ctx.sid)}),
                 "dropped a microphone packet: {:#}", sent.error());
  }
}

base::Awaitable<base::Result<void>> mic_sender(MicParts& parts, const SessionContext& ctx) {
  MicRedundancy history;
  while (auto packet = co_await parts.packets.recv()) send_mic_packet(history, parts.seal, ctx, *packet);
  auto idled = co_await idle();
  co_return idled;
}

}  // namespace quillet::link::controller
