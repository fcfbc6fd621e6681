// Audio datagrams (kind 0): each carries the newest audio packet and up to
// two packets sent just before it, so that the packets of a lost datagram
// still arrive with the next one. Audio is never retransmitted.
//
// The payload is a run of packets, oldest first, each a u32 little-endian
// length and that many bytes; the last is the new packet. A packet is a whole
// audio media packet: kind byte 3 at offset 0, flags at 1 (bit 0: a new
// stream, the sender forgets its history), header length at 3 (at least 24),
// u32 sequence at 4, u64 capture time in microseconds at 16, then Opus data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/crypto/seal.hpp"

namespace quillet::link::paths {

// A packet must be shorter than this to travel at all.
inline constexpr std::size_t kAudioPacketLimit = 964;
// The largest payload: one length prefix and the largest packet.
inline constexpr std::size_t kAudioPayloadLimit = 967;

// The sender's redundancy history: the newest packets sent, newest first.
struct AudioHistory {
  static constexpr std::size_t kDepth = 2;
  std::deque<Bytes> packets;
};

// The receiver's state: the last packet delivered.
struct AudioReceiveState {
  struct Last {
    std::uint64_t capture_us;
    std::uint32_t sequence;
    bool new_stream;
  };
  std::optional<Last> last;
};

// The whole sealed datagram. Error: "datagram payload too large" above 967 bytes.
[[nodiscard]] base::Result<Bytes> seal_audio_datagram(crypto::SealState& seal, std::uint64_t session_id,
                                                      ByteView payload);
// The payload for a new packet, with as many earlier packets as fit; nothing
// when the packet itself is 964 bytes or longer (the caller drops it). A
// packet that is not a valid audio packet empties the history first.
[[nodiscard]] std::optional<Bytes> pack_audio_payload(AudioHistory& history, ByteView packet);
// Appends the packets of an opened payload that are newer than the last one
// delivered, oldest first, each in a buffer with room for a seal. Returns how
// many of them only the redundancy brought (all but the datagram's own last
// packet). A malformed payload delivers nothing ("dropped a malformed audio
// datagram" at debug level).
std::size_t parse_audio_datagram(AudioReceiveState& state, ByteView payload, std::deque<Bytes>& out);

}  // namespace quillet::link::paths
