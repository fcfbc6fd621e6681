#include "quillet/link/lanes/lane_io.hpp"

#include "quillet/base/bytes.hpp"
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

std::optional<LaneKind> lane_from_code(std::uint8_t code) {
  if (code == 0) return LaneKind::control();
  if (code == 1) return LaneKind::bulk();
  if (code >= 2 && code <= 5) return LaneKind::video(static_cast<std::uint8_t>(code - 2));
  if (code == 6) return LaneKind::file();
  return std::nullopt;
}

base::Awaitable<base::Result<quic::SendStream>> open_lane(quic::Connection& connection, std::uint64_t session_id,
                                                         LaneKind kind, base::Clock& clock) {
  auto opened = co_await base::with_timeout(clock, kLaneOpenLimit, connection.open_uni());
  if (!opened) {
    if (opened.error().has<base::TimedOut>()) co_return base::fail("timed out opening a session lane");
    co_return std::unexpected(std::move(opened).error());
  }
  quic::SendStream stream = std::move(*opened);
  stream.set_priority(lane_priority(kind));
  std::array<std::uint8_t, kLaneHeaderSize> header{};
  base::store_le(header.data(), session_id);
  header[8] = kind.code();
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
  std::array<std::uint8_t, kLaneHeaderSize> header{};
  auto read = co_await base::with_timeout(clock, kLaneHeaderLimit, stream.read_exact(header));
  std::optional<LaneKind> kind;
  if (read) kind = lane_from_code(header[8]);
  if (!kind) {
    stream.stop(0);
    co_return std::nullopt;
  }
  co_return LaneHeader{base::load_le<std::uint64_t>(header.data()), *kind, std::move(stream)};
}

}  // namespace quillet::link::lanes
