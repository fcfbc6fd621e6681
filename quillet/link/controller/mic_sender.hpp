// The console's microphone packets on their way to the host. Until the
// host plays them, the sender only empties the channel, so that the
// console's packets never pile up.
#pragma once

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/controller/session_context.hpp"
#include "quillet/link/crypto/seal.hpp"

namespace quillet::link::controller {

struct MicParts {
  base::Receiver<Bytes> packets;  // bounded, 16
  crypto::SealState seal;         // audio datagrams
};

// Never ends the session; idle once every sender of the channel is gone.
[[nodiscard]] base::Awaitable<base::Result<void>> mic_sender(MicParts& parts, const SessionContext& ctx);

}  // namespace quillet::link::controller
