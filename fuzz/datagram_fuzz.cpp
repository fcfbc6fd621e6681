// What a session reads from datagrams and video frames of its peer: control
// datagrams, audio datagram payloads, and the media header of a video frame
// (the input sealed here as the peer would, so that the merge reads it).
#include <boost/asio/io_context.hpp>

#include "fuzz/codec_check.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/proto/datagram.hpp"

using namespace quillet;

namespace {

// The receive state is new on each call, so only this one datagram decides the result and a
// failing input fails again when replayed alone.
void check_audio(std::span<const std::uint8_t> input) {
  link::paths::AudioReceiveState state;
  std::deque<Bytes> out;
  const std::size_t recovered = link::paths::parse_audio_datagram(state, input, out);
  if (recovered > out.size()) fuzz::fail("more packets recovered than delivered");
  for (const auto& p : out) {
    // The size test comes first, so reading bytes 0 and 3 stays in bounds. Byte 3 must lie between
    // 24 and the packet's size: in a 30-byte packet, 24 to 30 pass and 31 fails.
    if (p.size() < 24 || p[0] != 3 || p[3] < 24 || p[3] > p.size()) fuzz::fail("delivered a packet that is not audio");
  }
}

void check_video(std::span<const std::uint8_t> input) {
  // Sealing and opening share this key; with different keys the merge would refuse the frame
  // before reading its header.
  static const link::crypto::Key32 key{};
  boost::asio::io_context io;
  base::ManualClock clock;
  auto [tx, rx] = base::unbounded_channel<link::lanes::IncomingLane>(io.get_executor());
  auto m = link::merge::Merger::create(
      io.get_executor(), link::lanes::LaneClass::Video, 0, std::move(rx),
      link::crypto::OpenState{link::crypto::AesGcmKey(key), link::crypto::ReplayGuard::window()},
      link::merge::MergeShared::create(io.get_executor(), clock));
  link::crypto::SealState seal{link::crypto::AesGcmKey(key)};
  // Sealing works in place, so it needs a copy of the input.
  Bytes body(input.begin(), input.end());
  if (!link::crypto::seal(seal, body, 0)) return;
  auto accepted = m.accept(link::merge::MergeItem{link::merge::MergeSource::stream(false, 0),
                                                  link::merge::MergeItem::Frame{std::move(body), 0, {}, {}}});
  // The one refusal allowed is matched by its exact text, so rewording that message in the merger
  // means changing it here too.
  if (!accepted) {
    if (accepted.error().message() != "unexpected packet on the video stream") fuzz::fail("an unexpected refusal");
    return;
  }
  // Nothing advances the manual clock, so the frame must be ready at once.
  auto out = m.next_video(clock.now());
  if (!out) fuzz::fail("an accepted frame 0 is not handed out");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  fuzz::check_value<proto::ControllerDatagram>(input);
  fuzz::check_value<proto::HostDatagram>(input);
  check_audio(input);
  check_video(input);
  return 0;
}
