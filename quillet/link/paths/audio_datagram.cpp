/*
 * Builds and reads audio datagrams that repeat recent packets. On the sending side a packet is
 * packed with those from the history that fit, then the payload is sealed behind a header of
 * session id and kind. On the receiving side an opened payload is split completely before anything
 * is delivered, and the last delivered packet filters out copies that came earlier.
 */
#include "quillet/link/paths/audio_datagram.hpp"

#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/link/paths/datagram.hpp"

namespace quillet::link::paths {
namespace {

const base::log::Target kLog{"quillet_link::paths"};

constexpr std::size_t kLengthPrefix = 4;
constexpr std::uint8_t kAudioKind = 3;
constexpr std::size_t kMediaHeader = 24;

// Kind, header length and, for the sender, no new-stream flag.
bool counts(ByteView p) {
  // The size test comes first so that p[3] can be read. A header of at least 24 bytes inside the
  // packet also covers the later reads of the sequence at 4 and the capture time at 16.
  return p.size() >= 4 && p[3] >= kMediaHeader && p[3] <= p.size() && p[0] == kAudioKind;
}

void append_packet(Bytes& out, ByteView p) {
  std::uint8_t prefix[kLengthPrefix];
  base::store_le(prefix, static_cast<std::uint32_t>(p.size()));
  out.insert(out.end(), prefix, prefix + kLengthPrefix);
  out.insert(out.end(), p.begin(), p.end());
}

bool newer(const AudioReceiveState::Last& last, std::uint64_t capture, std::uint32_t sequence) {
  // Capture time decides first, so a later packet counts as newer even if its sequence restarted;
  // the wrapping sequence comparison only breaks ties.
  if (capture != last.capture_us) return capture > last.capture_us;
  return static_cast<std::int32_t>(sequence - last.sequence) >= 1;
}

}  // namespace

base::Result<Bytes> seal_audio_datagram(crypto::SealState& seal, std::uint64_t session_id, ByteView payload) {
  if (payload.size() > kAudioPayloadLimit) return base::fail("datagram payload too large");
  Bytes out;
  out.reserve(kDatagramHeader + payload.size() + crypto::kSealOverhead);
  out.resize(kDatagramHeader);
  base::store_le(out.data(), session_id);
  out[8] = kAudioDatagram;
  out.insert(out.end(), payload.begin(), payload.end());
  QUILLET_TRY(crypto::seal(seal, out, kDatagramHeader));
  return out;
}

std::optional<Bytes> pack_audio_payload(AudioHistory& history, ByteView packet) {
  if (!counts(packet) || (packet[1] & 1) != 0) history.packets.clear();
  if (packet.size() >= kAudioPacketLimit) return std::nullopt;
  // The check above keeps this from underflowing. A 300-byte packet leaves 663: an earlier one of
  // 320 costs 324 with its prefix and leaves 339, so a further one of 340, costing 344, stays out.
  std::size_t room = kAudioPacketLimit - 1 - packet.size();
  std::size_t taken = 0;
  std::size_t size = kLengthPrefix + packet.size();
  for (const auto& earlier : history.packets) {
    if (earlier.size() + kLengthPrefix > room) break;
    room -= earlier.size() + kLengthPrefix;
    size += earlier.size() + kLengthPrefix;
    ++taken;
  }
  Bytes payload;
  payload.reserve(size);
  // The history is newest first, so counting down writes the oldest packet first.
  for (std::size_t i = taken; i > 0; --i) append_packet(payload, history.packets[i - 1]);
  append_packet(payload, packet);
  history.packets.emplace_front(packet.begin(), packet.end());
  if (history.packets.size() > AudioHistory::kDepth) history.packets.pop_back();
  return payload;
}

std::size_t parse_audio_datagram(AudioReceiveState& state, ByteView payload, std::deque<Bytes>& out) {
  // Split first: a malformed datagram delivers nothing at all.
  std::vector<ByteView> packets;
  std::size_t at = 0;
  bool malformed = payload.empty();
  while (!malformed && payload.size() - at >= kLengthPrefix) {
    const std::size_t length = base::load_le<std::uint32_t>(payload.data() + at);
    at += kLengthPrefix;
    if (length >= kAudioPacketLimit || length > payload.size() - at) {
      malformed = true;
      break;
    }
    packets.push_back(payload.subspan(at, length));
    at += length;
  }
  // One to three stray bytes after the last packet are too short for a prefix, end the loop and
  // are caught here.
  if (malformed || at != payload.size()) {
    QLOG_DEBUG(kLog, "dropped a malformed audio datagram");
    return 0;
  }
  std::size_t recovered = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const ByteView p = packets[i];
    if (!counts(p)) continue;
    const auto sequence = base::load_le<std::uint32_t>(p.data() + 4);
    const auto capture = base::load_le<std::uint64_t>(p.data() + 16);
    // If datagrams carry 1, then 1 2, then 1 2 3 and the second is lost, the third delivers 2 and
    // 3 and returns 1.
    if (state.last && !newer(*state.last, capture, sequence)) continue;
    Bytes copy;
    copy.reserve(p.size() + crypto::kSealOverhead);
    copy.assign(p.begin(), p.end());
    out.push_back(std::move(copy));
    state.last = AudioReceiveState::Last{capture, sequence, (p[1] & 1) != 0};
    if (i + 1 != packets.size()) ++recovered;
  }
  return recovered;
}

}  // namespace quillet::link::paths
