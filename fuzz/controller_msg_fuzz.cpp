// What a host reads from its controller: session messages and the intro.
#include "fuzz/codec_check.hpp"
#include "quillet/proto/controller_msg.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  fuzz::check_message<proto::ControllerMsg>(input, [](ByteView b) { return proto::ControllerMsg::decode(b); });
  fuzz::check_value<proto::ControllerIntro>(input);
  return 0;
}
