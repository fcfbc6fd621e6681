// The asynchronous runtime's vocabulary, in one place.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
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

// What a Notifier is made of; the class follows.
namespace detail {

// Tells a context's notifiers that it is shutting down. Asio's channel
// service, on shutdown, first takes the pending waits out of every channel and
// then destroys them one by one; a task destroyed early may wake, from its
// clean-up, a channel whose wait was taken but not yet destroyed, and that
// channel, still believing the wait is there, reaches into an empty queue.
// This service is registered after the channel service, and so shuts down
// before it (Asio shuts services down newest first).
class NotifierShutdown : public asio::execution_context::service {
 public:
  using key_type = NotifierShutdown;
  static inline asio::execution_context::id id;  // NOLINT: Asio looks it up by this name

  explicit NotifierShutdown(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // Shared, as a notifier may outlive its context.
  const std::shared_ptr<std::atomic<bool>> down = std::make_shared<std::atomic<bool>>(false);

 private:
  void shutdown() override { *down = true; }
};

struct NotifierState {
  explicit NotifierState(Executor ex)
      : waiters(ex, 0),
        down(asio::use_service<NotifierShutdown>(asio::query(ex, asio::execution::context)).down) {}
  std::mutex mutex;
  bool closed = false;                             // guarded by mutex
  std::optional<boost::system::error_code> token;  // guarded by mutex
  // Waits handed to `waiters` and not yet woken by a send, counting those
  // cancelled since (the channel drops them unseen): zero means nobody
  // waits. Guarded by mutex.
  std::size_t registered = 0;
  // Set once a wait was destroyed without completing, which only the
  // runtime's shutdown does. Asio's channel then still believes that wait is
  // there, and a send would complete a wait that is gone: from then on
  // nothing is handed to the channel.
  std::atomic<bool> abandoned = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> waiters;
  // Made after `waiters`, so that the channel service exists first.
  const std::shared_ptr<std::atomic<bool>> down;
};

// Keeps the waits that a notifier's call into its channel destroys without
// completing them, until that call has let go of its locks. The channel
// hands a woken or closed wait to the waiter's executor, and a strand whose
// service has shut down destroys it there and then: the waiting task's frame
// goes with it, and its clean-up may call the same notifier (or its channel)
// again on this thread, whose mutexes don't recurse. While one of these is in
// place on a thread, a wait destroyed there leaves its handler here.
class DeferredWaits {
 public:
  DeferredWaits() : outer_(std::exchange(current_, this)) {}
  DeferredWaits(const DeferredWaits&) = delete;
  DeferredWaits& operator=(const DeferredWaits&) = delete;
  // Declared before the lock it outlives; its handlers' clean-up runs with
  // the thread's earlier collector (or none) in place.
  ~DeferredWaits() {
    current_ = outer_;
    handlers_.clear();
  }

  // Keeps `handler` when a collector is in place on this thread; false
  // (handler untouched) when none is.
  template <class Handler>
  static bool keep(Handler& handler) {
    if (!current_) return false;
    current_->handlers_.push_back(std::make_unique<Held<Handler>>(std::move(handler)));
    return true;
  }

 private:
  struct Any {
    virtual ~Any() = default;
  };
  template <class Handler>
  struct Held : Any {
    explicit Held(Handler&& h) : handler(std::move(h)) {}
    Handler handler;
  };
  static inline thread_local DeferredWaits* current_ = nullptr;
  DeferredWaits* outer_;
  std::vector<std::unique_ptr<Any>> handlers_;
};

// A wait as the channel holds it: the waiter's handler, which reports its
// own destruction without completion.
template <class Handler>
class NotifierWait {
 public:
  NotifierWait(Handler handler, std::weak_ptr<NotifierState> state)
      : handler_(std::move(handler)), state_(std::move(state)) {}
  NotifierWait(NotifierWait&& other) noexcept
      : handler_(std::move(other.handler_)),
        state_(std::exchange(other.state_, {})),
        pending_(std::exchange(other.pending_, false)) {}
  NotifierWait& operator=(NotifierWait&&) = delete;
  ~NotifierWait() {
    if (!pending_) return;
    if (auto state = state_.lock()) state->abandoned = true;
    (void)DeferredWaits::keep(handler_);
  }

  void operator()(boost::system::error_code ec) {
    state_.reset();
    pending_ = false;
    std::move(handler_)(ec);
  }

  Handler handler_;

 private:
  std::weak_ptr<NotifierState> state_;  // empty once completed or moved from
  bool pending_ = true;                 // neither completed nor moved from
};

}  // namespace detail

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
//
// A woken waiter may run on another thread before the wake has returned, and
// may destroy the Notifier at once (its task ends, its owner goes), while the
// wake still has the channel and the mutex to unlock. So the state lives in a
// block of its own, which a wake that may wake someone holds until it
// returns; the Notifier is only its first owner. A send with no wait
// registered (the common case) wakes nobody and needs no such hold.
class Notifier {
 public:
  // `remembered` is there for the channel's spelling `Notifier(ex, 1)`: one
  // token is remembered, whatever it says.
  explicit Notifier(Executor ex, [[maybe_unused]] std::size_t remembered = 1)
      : state_(std::make_shared<State>(std::move(ex))) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  [[nodiscard]] const Executor& get_executor() { return state_->waiters.get_executor(); }

  // Wakes the first waiter, or else the next wait to start. False once closed.
  bool try_send(boost::system::error_code ec) {
    std::shared_ptr<State> hold;  // declared before the lock: let go after it
    const detail::DeferredWaits deferred;
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.closed) return false;
    if (s.registered == 0 || s.abandoned || *s.down) {
      s.token = ec;
      return true;
    }
    hold = state_;
    if (s.waiters.try_send(ec)) {
      --s.registered;
    } else {  // every registered wait was cancelled
      s.registered = 0;
      s.token = ec;
    }
    return true;
  }

  // Ends every wait, and every later one, with channel_closed.
  void close() {
    const std::shared_ptr<State> hold = state_;
    const detail::DeferredWaits deferred;
    std::lock_guard lock(hold->mutex);
    hold->closed = true;
    hold->token.reset();
    hold->registered = 0;
    hold->waiters.close();
  }

  // Completes with the token's code, channel_cancelled when cancelled, or
  // channel_closed once closed.
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          const std::shared_ptr<State> hold = state_;
          const detail::DeferredWaits deferred;
          State& s = *hold;
          std::lock_guard lock(s.mutex);
          s.waiters.async_receive(detail::NotifierWait(std::move(handler), std::weak_ptr(hold)));
          if (s.closed) return;
          ++s.registered;
          // A remembered token means nobody else waits: it goes to this wait.
          if (s.token && s.waiters.try_send(*s.token)) {
            s.token.reset();
            --s.registered;
          }
        },
        token);
  }

 private:
  using State = detail::NotifierState;
  // Never null. A pending wait doesn't hold it: a Notifier dropped with a
  // wait pending ends that wait as before (the channel goes with the block).
  std::shared_ptr<State> state_;
};

// Waits for a Notifier's token. Cancellation ends the wait with
// operation_aborted, whichever way the channel reports it.
Awaitable<void> wait_for(Notifier& n);

// Throws operation_aborted when the current coroutine has been cancelled, so
// that a step which would take something (a message, a permit) leaves it.
Awaitable<void> throw_if_cancelled();

}  // namespace quillet::base

// The waiter's executor, allocator and cancellation slot stay its own.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, quillet::base::detail::NotifierWait<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const quillet::base::detail::NotifierWait<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const quillet::base::detail::NotifierWait<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};
