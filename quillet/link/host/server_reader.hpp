// The task that owns the receiving half of the host's control stream: it
// turns frames into server messages for the connection loop, so that loop
// never waits on a half-read frame.
#pragma once

#include <cstddef>

#include "quillet/base/channel.hpp"
#include "quillet/base/log.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/relay_msg.hpp"

namespace quillet::link::host {

// The connection loop's server message channel holds this many; while it is
// full the reader reads nothing more.
inline constexpr std::size_t kServerMsgQueue = 16;

namespace detail {
inline const base::log::Target kWireLog{"quillet_link::wire"};
}

// Reads frames of at most 65,536 bytes and sends each decoded message on
// `sender`, waiting for room. A message of a variant a newer server added is
// skipped. Anything else (the stream's end or an error, a frame too large,
// one that doesn't decode, the receiver gone) ends the reader without a word:
// the connection loop sees the channel end. Owns the stream and drops it then.
template <relay::FrameSource S>
base::Awaitable<void> server_msg_reader(S stream, base::Sender<proto::ServerMsg> sender) {
  Bytes frame;
  for (;;) {
    auto got = co_await relay::read_frame(stream, frame, proto::kServerFrameLimit);
    if (!got || !*got) co_return;
    auto msg = proto::decode_server_msg(frame);
    if (!msg) co_return;
    if (const auto* skipped = std::get_if<proto::Skipped>(&*msg)) {
      QLOG_DEBUG_F(detail::kWireLog,
                   (base::log::Fields{base::log::field("variant", skipped->variant.value_or(-1)),
                                      base::log::field("len", frame.size())}),
                   "skipping a message from a newer version");
      continue;
    }
    if (!co_await sender.send(std::get<proto::ServerMsg>(std::move(*msg)))) co_return;
  }
}

}  // namespace quillet::link::host
