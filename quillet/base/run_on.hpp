// Runs a coroutine on another executor (typically a strand that owns some
// state) and resumes the caller on its own executor with the result.
//
// co_spawn(other_executor, body, use_awaitable) does the same, but in Asio
// 1.81 a cancellation that crosses executors is posted with a raw pointer to
// state that dies when the body finishes: cancelling the caller just as the
// body ends reads freed memory. Here the cancellation travels through a
// shared signal, posted to the body's executor, so it is always safe.
// `target` must run one handler at a time (a strand, or a context run by one
// thread): the cancellation is posted there and must not run beside the body.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "quillet/base/asio.hpp"

namespace quillet::base {

namespace detail {
template <class T>
struct RunOnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct RunOnSignature<void> {
  using type = void(std::exception_ptr);
};

struct RunOnInit {
  template <class Handler, class T>
  void operator()(Handler handler, Executor target, Awaitable<T> body) const {
    auto forward = std::make_shared<asio::cancellation_signal>();  // emitted on `target` only
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) {
      outer.assign([forward, target](asio::cancellation_type type) {
        asio::post(target, [forward, type] { forward->emit(type); });
      });
    }
    auto done = [h = std::move(handler), forward](std::exception_ptr e, auto&&... value) mutable {
      auto home = asio::get_associated_executor(h);
      asio::dispatch(home, [h = std::move(h), e, ... v = std::move(value)]() mutable {
        std::move(h)(e, std::move(v)...);
      });
    };
    asio::co_spawn(target, std::move(body), asio::bind_cancellation_slot(forward->slot(), std::move(done)));
  }
};
}  // namespace detail

template <class T>
Awaitable<T> run_on(Executor target, Awaitable<T> body) {
  return asio::async_initiate<decltype(asio::use_awaitable), typename detail::RunOnSignature<T>::type>(
      detail::RunOnInit{}, asio::use_awaitable, std::move(target), std::move(body));
}

}  // namespace quillet::base
