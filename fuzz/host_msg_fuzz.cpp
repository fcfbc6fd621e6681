// What a controller reads from its host.
#include "fuzz/codec_check.hpp"
#include "quillet/proto/host_msg.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_message<proto::HostMsg>(fuzz::bytes(data, size), [](ByteView b) { return proto::HostMsg::decode(b); });
  return 0;
}
