// Errors as values: a message with the chain of causes that led to it.
//
// An `Error` reads outermost first: the step that was being done, then what
// went wrong underneath it. Two renderings exist:
//   - the message form ("{:#}" or `chain_text()`): every link's own message
//     joined with ": ";
//   - the stored form (`error_chain_text`): the same, but operating-system
//     errors render as fixed English kind texts with their code, never the
//     system's own (possibly localised) wording.
// "{}" shows only the outermost message.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillet::base {

class Error {
 public:
  // One link of the chain.
  struct Link {
    std::string message;
    std::optional<int> os_code;         // errno of a failed system call
    std::optional<std::uint32_t> hresult;  // a 32-bit status code of the platform
    std::any payload;                   // a typed error, found again with `find<T>()`
  };

  explicit Error(std::string message);

  // A failed system call: `what` names the call ("open", "bind"), the link's
  // own message is the system's text with " (os error N)".
  [[nodiscard]] static Error os(int errno_value, std::string_view what = {});
  // The current errno.
  [[nodiscard]] static Error last_os(std::string_view what = {});
  // A platform status code, rendered as HRESULT(0x…) in the stored form.
  [[nodiscard]] static Error hresult(std::uint32_t code, std::string message);
  // A typed error: its message shows in the chain and the value itself can be
  // recovered with `find<T>()` further up.
  template <class T>
  [[nodiscard]] static Error typed(T value, std::string message) {
    Error e{std::move(message)};
    e.links_.back().payload = std::move(value);
    return e;
  }

  // Wraps this error as the cause of a new outermost message.
  [[nodiscard]] Error context(std::string message) &&;
  [[nodiscard]] Error context(std::string message) const&;

  // The outermost error's own message.
  [[nodiscard]] const std::string& message() const { return links_.back().message; }
  // Message form: all links joined with ": ".
  [[nodiscard]] std::string chain_text() const;
  // Links from the outermost to the innermost cause.
  [[nodiscard]] std::vector<const Link*> chain() const;
  [[nodiscard]] const Link& root_cause() const { return links_.front(); }

  // The first typed payload of type T, outermost first.
  template <class T>
  [[nodiscard]] const T* find() const {
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
      if (const T* p = std::any_cast<T>(&it->payload)) return p;
    }
    return nullptr;
  }
  template <class T>
  [[nodiscard]] bool has() const {
    return find<T>() != nullptr;
  }

 private:
  Error() = default;
  // Innermost cause first, so that adding context is a push_back.
  std::vector<Link> links_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for the error branch: `return fail("can't open {}", path);`
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds context to the error of a result, leaving a value untouched.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return std::unexpected(std::move(r).error().context(std::move(message)));
  return r;
}

// Stored form of the chain (see above).
[[nodiscard]] std::string error_chain_text(const Error& e);
// The stored form, or nothing when any link carries a payload of type Marker.
template <class Marker>
[[nodiscard]] std::optional<std::string> error_chain_text_unless(const Error& e) {
  if (e.has<Marker>()) return std::nullopt;
  return error_chain_text(e);
}

// The short lower-case English description of an errno value's kind, such as
// "entity not found" for ENOENT.
[[nodiscard]] std::string_view os_error_kind_text(int errno_value);

}  // namespace quillet::base

// Unwraps a Result or returns its error from the enclosing function, with an
// optional context message: `auto fd = QUILLET_TRY(open_file(p), "can't open {}", p);`
#define QUILLET_TRY(expr, ...)                                                      \
  ({                                                                                \
    auto quillet_try_result_ = (expr);                                              \
    if (!quillet_try_result_)                                                       \
      return ::std::unexpected(::quillet::base::detail::add_context(                \
          ::std::move(quillet_try_result_).error() __VA_OPT__(, ) __VA_ARGS__));    \
    ::quillet::base::detail::take_value(::std::move(quillet_try_result_));         \
  })

// The same inside a coroutine returning awaitable<Result<T>>. Await into a
// local first: g++ 12 can't compile a co_await inside the macro's statement
// expression.
#define QUILLET_CO_TRY(expr, ...)                                                   \
  ({                                                                                \
    auto quillet_try_result_ = (expr);                                              \
    if (!quillet_try_result_)                                                       \
      co_return ::std::unexpected(::quillet::base::detail::add_context(             \
          ::std::move(quillet_try_result_).error() __VA_OPT__(, ) __VA_ARGS__));    \
    ::quillet::base::detail::take_value(::std::move(quillet_try_result_));         \
  })

namespace quillet::base::detail {
inline Error add_context(Error e) { return e; }
template <class... Args>
Error add_context(Error e, fmt::format_string<Args...> f, Args&&... args) {
  return std::move(e).context(fmt::format(f, std::forward<Args>(args)...));
}
template <class T>
T take_value(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void take_value(std::expected<void, Error>&&) {}
}  // namespace quillet::base::detail

// "{}" is the outermost message, "{:#}" the whole chain.
template <>
struct fmt::formatter<quillet::base::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  auto format(const quillet::base::Error& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain_text() : e.message());
  }
};
