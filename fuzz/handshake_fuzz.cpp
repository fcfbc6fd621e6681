// The handshake's records: the init the relay carries, the host's answer,
// the controller's finish and the host's verdict.
#include "fuzz/codec_check.hpp"
#include "quillet/proto/handshake.hpp"

using namespace quillet;

// Tries the same bytes as each handshake record in turn. A refusal doesn't end the run: its error
// text is built, so that path is exercised too, and the next decoder follows.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  if (auto init = proto::decode_handshake_init(input)) {
    auto bytes = proto::encode_handshake_init(*init);
    if (!bytes) fuzz::fail("an accepted init does not encode");
    // Compares decoded values, not bytes, so an input that differs from its own re-encoding
    // doesn't fail here.
    auto again = proto::decode_handshake_init(*bytes);
    if (!again || !(*again == *init)) fuzz::fail("an accepted init changes on a round trip");
  } else {
    (void)init.error().chain_text();
  }
  // An accepted value is dropped here; the check_value calls below take the same input again.
  if (auto a = proto::decode_host_answer(input); !a) (void)a.error().text();
  if (auto f = proto::decode_handshake_finish(input); !f) (void)f.error().text();
  if (auto v = proto::decode_host_verdict(input); !v) (void)v.error().text();
  if (auto c = proto::read_confirmation(input); !c) (void)c.error().chain_text();
  fuzz::check_quick_read<proto::HandshakeInit>(input);
  fuzz::check_value<proto::HostAnswer>(input);
  fuzz::check_value<proto::HandshakeFinish>(input);
  fuzz::check_value<proto::HostVerdict>(input);
  return 0;
}
