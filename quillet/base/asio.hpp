// The asynchronous runtime's vocabulary, in one place.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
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

// A wake-up signal: one remembered token, completes one waiter. Safe to fire
// from any thread; the base of channels, watches, semaphores and the manual
// clock. A token is only a hint: a waiter checks its condition before waiting
// and again after waking (a token may be left over from a condition already
// seen).
//
// The token is remembered here, not in a buffered Asio channel: Asio 1.81's
// buffered channel, once a wait on it was cancelled, refuses tokens until the
// next wait starts, and a token sent in that gap from another thread (between
// a waiter's look at its condition and its wait) was lost, leaving the waiter
// asleep beside a ready condition. The channel below buffers nothing: it only
// hands a token to a wait already there, which a cancellation can't upset.
class Notifier {
 public:
  // `remembered` is there for the channel's spelling `Notifier(ex, 1)`: one
  // token is remembered, whatever it says.
  explicit Notifier(Executor ex, [[maybe_unused]] std::size_t remembered = 1) : waiters_(std::move(ex), 0) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  [[nodiscard]] const Executor& get_executor() { return waiters_.get_executor(); }

  // Wakes the first waiter, or else the next wait to start. False once closed.
  bool try_send(boost::system::error_code ec) {
    std::lock_guard lock(mutex_);
    if (!waiters_.is_open()) return false;
    if (!waiters_.try_send(ec)) token_ = ec;
    return true;
  }

  // Ends every wait, and every later one, with channel_closed.
  void close() {
    std::lock_guard lock(mutex_);
    token_.reset();
    waiters_.close();
  }

  // Completes with the token's code, channel_cancelled when cancelled, or
  // channel_closed once closed.
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mutex_);
          waiters_.async_receive(std::move(handler));
          // A remembered token means nobody else waits: it goes to this wait.
          if (token_ && waiters_.try_send(*token_)) token_.reset();
        },
        token);
  }

 private:
  std::mutex mutex_;
  std::optional<boost::system::error_code> token_;  // guarded by mutex_
  asio::experimental::concurrent_channel<void(boost::system::error_code)> waiters_;
};

// Waits for a Notifier's token. Cancellation ends the wait with
// operation_aborted, whichever way the channel reports it.
Awaitable<void> wait_for(Notifier& n);

// Throws operation_aborted when the current coroutine has been cancelled, so
// that a step which would take something (a message, a permit) leaves it.
Awaitable<void> throw_if_cancelled();

}  // namespace quillet::base
