// The console's microphone packets on their way to the host: each one
// leaves at once as a sealed audio datagram that also carries up to two
// earlier packets, so that the host recovers a lost one from the next
// datagram. It takes the direct connection while the host's video comes
// over it, the relay otherwise. A lost packet is only logged: the
// microphone never ends a session.
#pragma once

#include <optional>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/controller/session_context.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/paths/audio_datagram.hpp"

namespace quillet::link::controller {

struct MicParts {
  base::Receiver<Bytes> packets;  // bounded, 16
  crypto::SealState seal;         // audio datagrams
};

// The sender's own history: at most the two packets before, newest first.
using MicRedundancy = paths::AudioHistory;

// The payload for one packet with as many earlier ones as fit; nothing for
// a packet over 963 bytes, which is dropped with the history left as it
// was. A new stream, or anything but an audio packet, empties the history.
[[nodiscard]] std::optional<Bytes> pack_mic_datagram(MicRedundancy& history, ByteView packet);

// Packs, seals and sends one packet.
void send_mic_packet(MicRedundancy& history, crypto::SealState& seal, const SessionContext& ctx, ByteView packet);

// Never ends the session; idle once every sender of the channel is gone.
[[nodiscard]] base::Awaitable<base::Result<void>> mic_sender(MicParts& parts, const SessionContext& ctx);

}  // namespace quillet::link::controller
