// Any line as the host pipe's status line and as a tray's command: refused
// cleanly, or read into a message that writes out and reads back equal.
#include "fuzz/fuzz.hpp"
#include "quillet/app/service/pipe_messages.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::text(data, size);
  if (auto status = service::read_agent_status(line)) {
    auto back = service::read_agent_status(service::agent_status_json(*status));
    if (!back || *back != *status) fuzz::fail("a written status line does not read back equal");
  } else {
    (void)status.error().chain_text();
  }
  if (auto command = service::read_to_agent(line)) {
    auto back = service::read_to_agent(service::to_agent_json(*command));
    if (!back || *back != *command) fuzz::fail("a written command does not read back equal");
  } else {
    (void)command.error().chain_text();
  }
  return 0;
}
