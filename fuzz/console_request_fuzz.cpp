// Any text as a request of the console page: through the request reader
// and, after a failure, the id reader. What reads is one call or one command.
#include "fuzz/fuzz.hpp"
#include "quillet/link/console/request.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  auto request = link::console::read_request(text);
  if (!request) {
    (void)request.error().text();
    (void)link::console::read_id(text);
    return 0;
  }
  if (const auto* call = std::get_if<link::console::Call>(&request->body)) {
    if (call->value.index() >= link::console::kCallNames.size()) fuzz::fail("a call out of the table");
  } else {
    const auto& command = std::get<link::console::Command>(request->body);
    if (command.value.index() >= link::console::kCommandNames.size()) fuzz::fail("a command out of the table");
  }
  return 0;
}
