/*
 * Holds back a session's input while offered files await confirmation, then releases it in order.
 * hold_input creates the deque and, through start, has one caller run send_files_then_input, which
 * waits and then drains it. The deque's presence, even when empty, is the shared state that makes
 * later input queue up behind the held commands.
 */
#include "quillet/link/controller/held_input.hpp"

#include "quillet/base/log.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/files/files.hpp"

namespace quillet::link::controller {
namespace {

const base::log::Target kLog{"quillet_link::controller"};

// Ends once nothing awaits confirmation, or the record is gone.
base::Awaitable<bool> until_confirmed(base::WatchReceiver<std::optional<std::uint32_t>> awaiting) {
  for (;;) {
    if (!awaiting.borrow_and_mark()) co_return true;
    const bool alive = co_await awaiting.changed();
    if (!alive) co_return true;
  }
}

}  // namespace

bool hold_input(HeldInput& held, const files::Files* files, proto::ControllerMsg& input, bool& start) {
  start = false;
  std::lock_guard lock(held.mutex);
  if (held.held) {
    held.held->push_back(std::move(input));
    return true;
  }
  if (!files || !files->awaiting_ready()) return false;
  held.held.emplace();
  held.held->push_back(std::move(input));
  start = true;
  return true;
}

base::Awaitable<void> send_files_then_input(std::shared_ptr<files::Files> files, std::shared_ptr<HeldInput> held,
                                            std::shared_ptr<CommandQueue> commands, base::Clock& clock) {
  {
    auto ex = co_await boost::asio::this_coro::executor;
    auto waiting = until_confirmed(files->watch_awaiting_ready(ex));
    files.reset();  // the watch alone: a record that goes ends the wait
    auto waited = co_await base::with_timeout(clock, kHoldLimit, std::move(waiting));
    if (!waited) QLOG_DEBUG(kLog, "the host didn't confirm the clipboard files in time, sending the input anyway");
  }
  for (;;) {
    std::optional<proto::ControllerMsg> next;
    {
      std::lock_guard lock(held->mutex);
      // The empty check and the end of holding share one lock, so no input can slip in between and
      // be left in a deque nobody drains.
      if (!held->held || held->held->empty()) {
        held->held.reset();
        co_return;
      }
      next.emplace(std::move(held->held->front()));
      held->held->pop_front();
    }
    // Pushing happens unlocked while holding is still on: with A and B held, a C that arrives
    // while A is pushed lands behind B.
    if (!commands->push(std::move(*next))) {
      std::lock_guard lock(held->mutex);
      held->held.reset();
      co_return;
    }
  }
}

}  // namespace quillet::link::controller
