// Any bytes as a media packet and as a binary frame from the console page:
// every reader stays inside the bytes it was given.
#include "fuzz/fuzz.hpp"
#include "quillet/link/console/binary_frames.hpp"
#include "quillet/proto/media_header.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  if (auto v = proto::read_video_header(input); v && v->payload_offset > size) fuzz::fail("video payload past the end");
  if (auto c = proto::read_cursor_header(input); c && c->payload_offset > size) fuzz::fail("cursor payload past the end");
  if (auto a = proto::read_audio_header(input); a && a->payload_offset > size) fuzz::fail("audio payload past the end");
  if (auto f = link::console::read_page_frame(input)) {
    if (const auto* mic = std::get_if<link::console::MicFrame>(&*f); mic && mic->packet.size() + 5 != size) {
      fuzz::fail("a mic frame's packet isn't the rest of the frame");
    }
    if (const auto* file = std::get_if<proto::FileFrame>(&*f)) {
      if (const auto* bytes = std::get_if<ByteView>(&file->answer); bytes && bytes->size() + 9 != size) {
        fuzz::fail("a file answer's data isn't the rest of the frame");
      }
    }
  }
  return 0;
}
