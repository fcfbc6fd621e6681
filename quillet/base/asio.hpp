// The asynchronous runtime's vocabulary, in one place.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillet::base {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T>;

// A wake-up signal: one buffered token, completes one waiter. Safe to fire
// from any thread; the base of channels, watches, semaphores and the manual clock.
using Notifier = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Waits for a Notifier's token. Cancellation ends the wait with
// operation_aborted, whichever way the channel reports it.
Awaitable<void> wait_for(Notifier& n);

// Throws operation_aborted when the current coroutine has been cancelled, so
// that a step which would take something (a message, a permit) leaves it.
Awaitable<void> throw_if_cancelled();

}  // namespace quillet::base
