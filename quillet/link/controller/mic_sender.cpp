#include "quillet/link/controller/mic_sender.hpp"

#include "quillet/link/controller/idle.hpp"

namespace quillet::link::controller {

base::Awaitable<base::Result<void>> mic_sender(MicParts& parts, [[maybe_unused]] const SessionContext& ctx) {
  for (;;) {
    auto packet = co_await parts.packets.recv();
    if (!packet) break;
  }
  auto idled = co_await idle();
  co_return idled;
}

}  // namespace quillet::link::controller
