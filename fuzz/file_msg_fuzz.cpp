// File transfer messages.
#include "fuzz/codec_check.hpp"
#include "quillet/proto/file_msg.hpp"

using namespace quillet;

// Hands the raw input and the FileMsg decoder to the shared message check, which holds whatever
// properties are tested.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_message<proto::FileMsg>(fuzz::bytes(data, size),
                                      [](ByteView b) { return proto::decode_message<proto::FileMsg>(b); });
  return 0;
}
