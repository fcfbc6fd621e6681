// Strict base64: text it accepts is exactly the encoding of what it decodes
// to, so one value has one text.
#include "fuzz/fuzz.hpp"
#include "quillet/app/secrets/protected_secrets.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  auto decoded = secrets::base64_decode(text);
  if (!decoded) {
    (void)decoded.error().chain_text();
  } else if (secrets::base64_encode(*decoded) != text) {
    fuzz::fail("accepted base64 that is not the encoding of its bytes");
  }
  auto round = secrets::base64_decode(secrets::base64_encode(fuzz::bytes(data, size)));
  if (!round || *round != std::vector<std::uint8_t>(data, data + size)) fuzz::fail("encoded bytes do not decode back");
  return 0;
}
