// A session's QUIC datagrams: a clear 9-byte header (session id u64
// little-endian, kind byte: 0 audio, 1 control), then the sealed payload.
// The header is not authenticated; receivers check its kind, and each kind
// has keys of its own.
//
// Control datagrams carry one HostDatagram or ControllerDatagram and go on
// the relay and, while a direct connection is installed, also on the direct
// one; the receiver's replay window drops the second copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/paths/session_shared.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/datagram.hpp"

namespace quillet::link::paths {

inline constexpr std::size_t kDatagramHeader = 9;
inline constexpr std::uint8_t kAudioDatagram = 0;
inline constexpr std::uint8_t kControlDatagram = 1;
// Header and plaintext together; sealed, a datagram is at most 1,000 bytes.
inline constexpr std::size_t kDatagramPlainLimit = 976;
inline constexpr std::size_t kDatagramLimit = kDatagramPlainLimit + crypto::kSealOverhead;

// A session's control-datagram sending state: the session id and the
// sealing key under one lock, so that counters go out in the order they
// are used whichever task sends.
class DatagramSealer {
 public:
  DatagramSealer(std::uint64_t session_id, crypto::SealState seal)
      : session_id_(session_id), seal_(std::move(seal)) {}

  // The whole sealed datagram for an encoded payload. Errors: "datagram
  // payload too large" (over 976 bytes with the header), or the seal's own.
  [[nodiscard]] base::Result<Bytes> seal(ByteView cbor);
  [[nodiscard]] std::uint64_t session_id() const { return session_id_; }

 private:
  std::mutex mutex_;
  const std::uint64_t session_id_;
  crypto::SealState seal_;  // guarded by mutex_
};

// Sealed datagrams, or nothing (the failure is logged at debug level).
[[nodiscard]] std::optional<Bytes> seal_host_datagram(DatagramSealer& sealer, const proto::HostDatagram& d);
[[nodiscard]] std::optional<Bytes> seal_controller_datagram(DatagramSealer& sealer,
                                                            const proto::ControllerDatagram& d);

// Seals and sends on the direct connection when one is installed, then on
// the relay. Best effort: nothing is reported.
void send_host_datagram(const SessionShared& session, DatagramSealer& sealer, const proto::HostDatagram& d);
void send_controller_datagram(const SessionShared& session, DatagramSealer& sealer,
                              const proto::ControllerDatagram& d);
// A Probe on the path it measures only; nothing when `via_direct` and no
// direct connection is installed.
void send_probe(const SessionShared& session, DatagramSealer& sealer, bool via_direct, std::uint64_t t);
// The Echo of a Probe, on the path the probe came in on; nothing when that
// was the direct path and it is no longer installed.
void send_echo(const SessionShared& session, DatagramSealer& sealer, proto::LaneSource probe_path, std::uint64_t t);

// The receive rules of control datagrams: nothing, silently, for one shorter
// than the header, longer than 1,000 bytes, of another kind, that fails to
// open or that does not decode. `datagram` is opened in place.
[[nodiscard]] std::optional<proto::HostDatagram> open_host_datagram(crypto::OpenState& open, Bytes& datagram);
[[nodiscard]] std::optional<proto::ControllerDatagram> open_controller_datagram(crypto::OpenState& open,
                                                                                Bytes& datagram);

}  // namespace quillet::link::paths
