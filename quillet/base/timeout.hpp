// Bounds a wait: every network or pipe wait goes through here or a sleep.
#pragma once

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::base {

// Marks an error as a timeout, for callers that treat it apart.
struct TimedOut {};

[[nodiscard]] inline Error timed_out_error(Duration limit) {
  return Error::typed(TimedOut{}, fmt::format("timed out after {} ms",
                                              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
}

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<std::expected<U, Error>> : std::true_type {};
template <class T>
using TimeoutResult = std::conditional_t<IsResult<T>::value, T, Result<T>>;
}  // namespace detail

// Runs `op` for at most `limit`; when the time runs out, `op` is cancelled and
// the result is a TimedOut error. A Result<U> operation gives a Result<U>.
template <class T>
Awaitable<detail::TimeoutResult<T>> with_timeout(Clock& clock, Duration limit, Awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(op) || clock.sleep_for(limit));
  if (outcome.index() == 1) co_return std::unexpected(timed_out_error(limit));
  if constexpr (std::is_void_v<T>) {
    co_return detail::TimeoutResult<T>{};
  } else {
    co_return std::move(std::get<0>(outcome));
  }
}

}  // namespace quillet::base
