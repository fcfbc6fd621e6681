/*
 * Opens outgoing lanes and identifies incoming ones, with each wait bounded by a limit on the
 * caller's clock. The opening side gets a stream, sets its priority and writes the header before
 * anyone else can use it. The accepting side reads that header back and returns the stream with
 * it, ready for the frames that follow.
 */
#include "quillet/link/lanes/lane_io.hpp"

#include "quillet/base/timeout.hpp"

namespace quillet::link::lanes {

int lane_priority(LaneKind kind) {
  switch (kind.type) {
    case LaneKind::Type::Control: return 10;
    case LaneKind::Type::Bulk: return 1;
    case LaneKind::Type::Video: return 1;
    case LaneKind::Type::File: return 0;
  }
  return 0;
}

base::Awaitable<base::Result<quic::SendStream>> open_lane(quic::Connection& connection, std::uint64_t session_id,
                                                         LaneKind kind, base::Clock& clock) {
  auto opened = co_await base::with_timeout(clock, kLaneOpenLimit, connection.open_uni());
  if (!opened) {
    if (opened.error().has<base::TimedOut>()) co_return base::fail("timed out opening a session lane");
    co_return std::unexpected(std::move(opened).error());
  }
  quic::SendStream stream = std::move(*opened);
  // Set before the write, so the header itself already goes out at the lane's priority.
  stream.set_priority(lane_priority(kind));
  const auto header = proto::encode_lane_header(session_id, kind);
  auto written = co_await base::with_timeout(clock, kLaneHeaderLimit, stream.write(header));
  if (!written) {
    if (written.error().has<base::TimedOut>()) {
      stream.reset(0);
      co_return base::fail("timed out writing a session header");
    }
    co_return std::unexpected(std::move(written).error());
  }
  co_return stream;
}

base::Awaitable<std::optional<LaneHeader>> read_lane_header(quic::RecvStream stream, base::Clock& clock) {
  proto::LaneHeaderBytes bytes{};
  auto read = co_await base::with_timeout(clock, kLaneHeaderLimit, stream.read_exact(bytes));
  std::optional<proto::LaneHeader> header;
  // A failed read and an unknown lane code both leave `header` empty, so one path below stops the
  // stream for either.
  if (read) header = proto::read_lane_header(bytes);
  if (!header) {
    stream.stop(0);
    co_return std::nullopt;
  }
  co_return LaneHeader{header->session_id, header->kind, std::move(stream)};
}

}  // namespace quillet::link::lanes
