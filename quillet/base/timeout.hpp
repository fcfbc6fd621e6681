// Bounds a wait: every network or pipe wait goes through here or a sleep.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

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
// An exception from `op` passes through at once. An `op` that finished
// although its time ran out in the same turn keeps a successful result (what
// it did is not reported as a timeout); an error result then counts as the
// op's answer to being cancelled, so the result is TimedOut. A cancelled
// caller gets operation_aborted.
template <class T>
Awaitable<detail::TimeoutResult<T>> with_timeout(Clock& clock, Duration limit, Awaitable<T> op) {
  namespace experimental = asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  auto sleep = clock.sleep_for(limit);
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, sleep_error] =
        co_await experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                   asio::co_spawn(ex, std::move(sleep), asio::deferred))
            .async_wait(experimental::wait_for_one(), asio::deferred);
    if (!op_error) co_return detail::TimeoutResult<T>{};
    if (order[0] == 1 && !sleep_error) co_return std::unexpected(timed_out_error(limit));
    std::rethrow_exception(op_error);
  } else {
    // Wrapped, as the spawned operation's result must be default-constructible.
    auto wrapped = [](Awaitable<T> inner) -> Awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    }(std::move(op));
    auto [order, op_error, value, sleep_error] =
        co_await experimental::make_parallel_group(asio::co_spawn(ex, std::move(wrapped), asio::deferred),
                                                   asio::co_spawn(ex, std::move(sleep), asio::deferred))
            .async_wait(experimental::wait_for_one(), asio::deferred);
    const bool timer_first = order[0] == 1 && !sleep_error;
    if (!op_error) {
      if constexpr (detail::IsResult<T>::value) {
        if (timer_first && !value->has_value()) co_return std::unexpected(timed_out_error(limit));
      }
      co_return std::move(*value);
    }
    if (timer_first) co_return std::unexpected(timed_out_error(limit));
    std::rethrow_exception(op_error);
  }
}

}  // namespace quillet::base
