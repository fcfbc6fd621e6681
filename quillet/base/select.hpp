// Waits for the first of several branches and cancels the rest.
//
// Branches start in a random order, so when several are ready at once each has
// a fair chance: a busy branch can't starve the others. Every branch has ended
// (and cleaned up) before select returns or throws, also when the caller is
// cancelled, since branches may use what the caller owns; branches that take
// something, such as Receiver::recv, take nothing when they lose. A cancelled
// caller gets operation_aborted, unless a branch had already won: then it gets
// that branch's value, so nothing taken is lost.
#pragma once

#include <algorithm>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "quillet/base/asio.hpp"
#include "quillet/base/random.hpp"

namespace quillet::base {

template <class T>
struct Selected {
  std::size_t index;
  T value;
};

template <class T>
Awaitable<Selected<T>> select(std::vector<Awaitable<T>> branches, Random& random = secure_random()) {
  struct Shared {
    Shared(Executor ex, std::size_t n)
        : strand(asio::make_strand(ex)), signals(n), started(n, false), all_done(ex, 1) {}
    asio::strand<Executor> strand;
    std::vector<asio::cancellation_signal> signals;  // used on the strand only
    std::vector<bool> started;                       // strand only
    std::optional<Selected<T>> winner;               // strand only
    std::exception_ptr failure;                      // strand only
    std::size_t running = 0;                         // strand only
    bool stopping = false;                           // strand only: the caller was cancelled
    Notifier all_done;
    // A branch that has not started yet is not signalled (a coroutine
    // cancelled before its first step would throw outside its own frame); it
    // sees the decision when it starts instead.
    void cancel_others(std::size_t except) {
      for (std::size_t j = 0; j < signals.size(); ++j) {
        if (j != except && started[j]) signals[j].emit(asio::cancellation_type::all);
      }
    }
    // The first branch to end is decided here, in the same step as the
    // branch's last one: the spawn machinery posts its completion handler,
    // and a branch resuming in between would otherwise take a message that
    // is then thrown away. Decided here, every later branch is signalled
    // before it can take anything.
    static Awaitable<void> run(std::shared_ptr<Shared> self, std::size_t i, Awaitable<T> body) {
      self->started[i] = true;
      if (self->winner || self->failure || self->stopping) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      try {
        T value = co_await std::move(body);
        if (!self->decided()) {
          self->winner.emplace(Selected<T>{i, std::move(value)});
          self->cancel_others(i);
        }
      } catch (...) {
        if (!self->decided()) {
          self->failure = std::current_exception();
          self->cancel_others(i);
        }
      }
    }
    bool decided() const { return winner || failure; }
  };
  if (branches.empty()) throw std::invalid_argument("select needs at least one branch");
  co_await throw_if_cancelled();
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = branches.size();
  auto shared = std::make_shared<Shared>(ex, n);

  // The caller's cancellation stops the branches instead of its own wait, so
  // that it resumes only once every branch has ended.
  asio::cancellation_state caller_state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller_slot = caller_state.slot();
  if (caller_slot.is_connected()) {
    caller_slot.assign([shared](asio::cancellation_type) {
      asio::post(shared->strand, [shared] {
        shared->stopping = true;
        shared->cancel_others(shared->signals.size());
      });
    });
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[random.below(i)]);

  shared->running = n;
  for (std::size_t i : order) {
    auto done = [shared, i](std::exception_ptr e) {
      // A branch refused at its start throws before `run` can record it.
      if (e && !shared->decided()) {
        shared->failure = e;
        shared->cancel_others(i);
      }
      if (--shared->running == 0) shared->all_done.try_send(boost::system::error_code{});
    };
    asio::co_spawn(shared->strand, Shared::run(shared, i, std::move(branches[i])),
                   asio::bind_cancellation_slot(shared->signals[i].slot(),
                                                asio::bind_executor(shared->strand, std::move(done))));
  }

  // Once cancelled, the caller's further waits would throw at once; this one
  // must run to the end.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await shared->all_done.async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  co_await asio::this_coro::throw_if_cancelled(throwing);
  caller_slot.clear();
  if (shared->winner) co_return std::move(*shared->winner);
  std::rethrow_exception(shared->failure);
}

}  // namespace quillet::base
