// Window work from the runtime's tasks: handed to the event loop and awaited
// there without holding a thread of the runtime, so that no network task
// waits behind the window loop.
#pragma once

#include <functional>
#include <memory>

#include "quillet/app/shell/shell.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/timeout.hpp"

namespace quillet::shell {

// True once `f` has run on the loop; false when the loop ended without
// taking it or `bound` passed first. `f` may still run after a false, so it
// owns what it uses.
inline base::Awaitable<bool> on_loop_async(Shell& shell, std::function<void()> f, base::Clock& clock,
                                           base::Duration bound) {
  auto ex = co_await base::asio::this_coro::executor;
  auto [sender, receiver] = base::oneshot<bool>(ex);
  // Dropped unrun, the sender goes and the receiver hears of it at once.
  auto ran = std::make_shared<base::OneshotSender<bool>>(std::move(sender));
  if (!shell.post([f = std::move(f), ran] {
        f();
        (void)std::move(*ran).send(true);
      })) {
    co_return false;
  }
  auto wait = base::with_timeout(clock, bound, receiver.recv());
  const base::Result<std::optional<bool>> got = co_await std::move(wait);
  co_return got && got->value_or(false);
}

}  // namespace quillet::shell
