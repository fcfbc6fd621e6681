// An activity of a session with nothing more to do waits here until the
// session ends and drops it.
#pragma once

#include "quillet/base/asio.hpp"
#include "quillet/base/error.hpp"

namespace quillet::link::controller {

// Never completes; cancellation ends it.
[[nodiscard]] inline base::Awaitable<base::Result<void>> idle() {
  auto ex = co_await base::asio::this_coro::executor;
  base::Notifier never(ex, 1);
  co_await base::wait_for(never);
  co_return base::Result<void>{};
}

}  // namespace quillet::link::controller
