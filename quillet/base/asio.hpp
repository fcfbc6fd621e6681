// The asynchronous runtime's vocabulary, in one place.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// Two rules for coroutines in this code base, both learned the hard way:
//  - A coroutine lambda reads its captures through the lambda object: call it
//    only while that object lives (spawn(ex, lambda) keeps it alive; a
//    `lambda()` temporary dies at the end of the statement).
//  - g++ 12 may destroy a temporary of a co_await expression twice. Name
//    argument values that own resources before `co_await f(...)` instead of
//    building them inside the call (moved-from awaitables are harmless).
namespace quillet::base {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T>;

// A wake-up signal: one buffered token, completes one waiter. Safe to fire
// from any thread; the base of channels, watches, semaphores and the manual clock.
// Asio 1.81 drops a token sent after a wait was cancelled and before the next
// wait starts, so a waiter always checks its condition before waiting and
// never trusts the token alone.
using Notifier = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Waits for a Notifier's token. Cancellation ends the wait with
// operation_aborted, whichever way the channel reports it.
Awaitable<void> wait_for(Notifier& n);

// Throws operation_aborted when the current coroutine has been cancelled, so
// that a step which would take something (a message, a permit) leaves it.
Awaitable<void> throw_if_cancelled();

}  // namespace quillet::base
