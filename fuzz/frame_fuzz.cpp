// A stream of frames as a reader takes it: the length prefix against the
// limit, then each body's items passed over with `skip`, which must move
// forward and stay inside the body.
#include "fuzz/fuzz.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/relay_msg.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rest = fuzz::bytes(data, size);
  while (rest.size() >= proto::kFramePrefixSize) {
    auto length = proto::frame_body_length(rest.first<proto::kFramePrefixSize>(), proto::kServerFrameLimit);
    if (!length) {
      (void)proto::to_error(length.error()).chain_text();
      return 0;
    }
    rest = rest.subspan(proto::kFramePrefixSize);
    if (*length > rest.size()) return 0;  // the stream ends inside the body
    const auto body = rest.first(*length);
    rest = rest.subspan(*length);
    proto::Reader r(body);
    while (!r.at_end()) {
      const std::size_t before = r.position();
      if (auto s = r.skip(); !s) {
        (void)proto::to_error(proto::FrameError::decode_failed(std::move(s).error())).chain_text();
        break;
      }
      if (r.position() <= before || r.position() > body.size()) fuzz::fail("skip went nowhere or past the body");
    }
  }
  return 0;
}
