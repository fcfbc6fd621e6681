/*
 * Turns control messages into sealed datagrams, sends them, and turns received ones back into
 * messages. On the way out a message is encoded as CBOR, framed and sealed by the session's
 * DatagramSealer, and handed to one connection or to both. On the way in the size, the kind byte,
 * the seal and the encoding are checked in that order, and the first failure yields nothing.
 * Sending is best effort throughout: a missing path or a failed seal ends the attempt without
 * telling the caller why.
 */
#include "quillet/link/paths/datagram.hpp"

#include "quillet/base/log.hpp"

namespace quillet::link::paths {
namespace {

const base::log::Target kLog{"quillet_link::paths"};

template <class T>
std::optional<Bytes> seal_control(DatagramSealer& sealer, const T& d) {
  Bytes cbor;
  proto::encode(cbor, d);
  auto sealed = sealer.seal(cbor);
  if (!sealed) {
    QLOG_DEBUG(kLog, "can't seal a control datagram: {:#}", sealed.error());
    return std::nullopt;
  }
  return std::move(*sealed);
}

// Both paths get the same sealed bytes and so the same counter, which is what lets the peer's
// replay window recognise the second copy. Sealing once per path would deliver the message twice.
void send_on_paths(const SessionShared& session, const Bytes& sealed) {
  if (auto direct = session.paths().direct()) (void)direct->send_datagram(sealed);
  if (auto sent = session.relay().send_datagram(sealed); !sent) {
    QLOG_DEBUG(kLog, "dropped a control datagram: {:#}", sent.error());
  }
}

// The payload of a control datagram, opened in place.
std::optional<std::span<std::uint8_t>> open_control(crypto::OpenState& open, Bytes& datagram) {
  // The size must be checked before the kind byte at index 8 is read. A bare 9-byte header passes
  // here and leaves crypto::open an empty span to refuse.
  if (datagram.size() < kDatagramHeader || datagram.size() > kDatagramLimit) return std::nullopt;
  if (datagram[8] != kControlDatagram) return std::nullopt;
  // The returned span points into `datagram`, which must outlive it and no longer holds the sealed
  // bytes.
  auto opened = crypto::open(open, std::span(datagram).subspan(kDatagramHeader));
  if (!opened) return std::nullopt;
  return *opened;
}

template <class T>
std::optional<T> open_and_decode(crypto::OpenState& open, Bytes& datagram) {
  auto payload = open_control(open, datagram);
  if (!payload) return std::nullopt;
  auto decoded = proto::decode<T>(ByteView(*payload));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

base::Result<Bytes> DatagramSealer::seal(ByteView cbor) {
  std::lock_guard lock(mutex_);
  Bytes out;
  // Reserves the final size at once, so that sealing can append its overhead without moving the
  // buffer.
  out.reserve(kDatagramHeader + cbor.size() + crypto::kSealOverhead);
  out.resize(kDatagramHeader);
  base::store_le(out.data(), session_id_);
  out[8] = kControlDatagram;
  out.insert(out.end(), cbor.begin(), cbor.end());
  // The limit includes the header: 967 bytes of CBOR make 976 and pass, 968 fail. Checking before
  // sealing leaves the seal state untouched by a refused payload.
  if (out.size() > kDatagramPlainLimit) return base::fail("datagram payload too large");
  QUILLET_TRY(crypto::seal(seal_, out, kDatagramHeader));
  return out;
}

std::optional<Bytes> seal_host_datagram(DatagramSealer& sealer, const proto::HostDatagram& d) {
  return seal_control(sealer, d);
}

std::optional<Bytes> seal_controller_datagram(DatagramSealer& sealer, const proto::ControllerDatagram& d) {
  return seal_control(sealer, d);
}

void send_host_datagram(const SessionShared& session, DatagramSealer& sealer, const proto::HostDatagram& d) {
  if (auto sealed = seal_host_datagram(sealer, d)) send_on_paths(session, *sealed);
}

void send_controller_datagram(const SessionShared& session, DatagramSealer& sealer,
                              const proto::ControllerDatagram& d) {
  if (auto sealed = seal_controller_datagram(sealer, d)) send_on_paths(session, *sealed);
}

void send_probe(const SessionShared& session, DatagramSealer& sealer, bool via_direct, std::uint64_t t) {
  std::optional<quic::Connection> path = via_direct ? session.paths().direct() : session.relay();
  // Only the direct path can be missing, as the relay handle is always there. Returning before the
  // seal spends no counter on a probe that has nowhere to go.
  if (!path) return;
  if (auto sealed = seal_host_datagram(sealer, proto::HostDatagram{proto::HostDatagram::Probe{t}}))
    (void)path->send_datagram(*sealed);
}

void send_echo(const SessionShared& session, DatagramSealer& sealer, proto::LaneSource probe_path, std::uint64_t t) {
  // Any source other than Direct is answered on the relay.
  std::optional<quic::Connection> path =
      probe_path == proto::LaneSource::Direct ? session.paths().direct() : session.relay();
  if (!path) return;
  if (auto sealed = seal_controller_datagram(sealer, proto::ControllerDatagram{proto::ControllerDatagram::Echo{t}}))
    (void)path->send_datagram(*sealed);
}

std::optional<proto::HostDatagram> open_host_datagram(crypto::OpenState& open, Bytes& datagram) {
  return open_and_decode<proto::HostDatagram>(open, datagram);
}

std::optional<proto::ControllerDatagram> open_controller_datagram(crypto::OpenState& open, Bytes& datagram) {
  return open_and_decode<proto::ControllerDatagram>(open, datagram);
}

}  // namespace quillet::link::paths
