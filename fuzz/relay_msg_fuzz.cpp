// The relay's messages: what a peer reads from the server, and what the
// server reads from a peer (its hello, then requests).
#include "fuzz/codec_check.hpp"
#include "quillet/proto/relay_msg.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  fuzz::check_message<proto::ServerMsg>(input, [](ByteView b) { return proto::decode_server_msg(b); });
  fuzz::check_message<proto::ServerRequest>(
      input, [](ByteView b) { return proto::decode_message<proto::ServerRequest>(b); });
  fuzz::check_value<proto::PeerHello>(input);
  fuzz::check_value<proto::ServerHello>(input);
  return 0;
}
