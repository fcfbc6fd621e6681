// Reading the peer's SPAKE2 message, on both sides: anything but a valid
// element of the group from the other side is refused.
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "quillet/link/crypto/labels.hpp"
#include "quillet/link/crypto/spake2.hpp"

using namespace quillet;
using namespace quillet::link::crypto;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  for (Spake2Side s : {Spake2Side::A, Spake2Side::B}) {
    auto me = Spake2::start(s, bytes_of("fixed password"), bytes_of(labels::kSpake2IdentityA),
                            bytes_of(labels::kSpake2IdentityB));
    if (!me) fuzz::fail("can't start SPAKE2");
    if (auto key = me->finish(input); !key) {
      (void)key.error().chain_text();
    } else if (size != kSpake2MessageSize || data[0] == static_cast<std::uint8_t>(s)) {
      fuzz::fail("accepted a message of the wrong size or of the same side");
    }
  }
  return 0;
}
