// Input events, one and in a list (where unknown kinds are skipped).
#include <vector>

#include "fuzz/codec_check.hpp"
#include "quillet/proto/input_event.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  fuzz::check_value<proto::InputEvent>(input);
  fuzz::check_value<std::vector<proto::InputEvent>>(input);
  return 0;
}
