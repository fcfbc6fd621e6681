// Which message counters a receiving direction may still accept.
//
// `Strict` takes exactly the next counter (ordered lanes: Control, Bulk, file
// fetches). `Window` takes any counter newer than all seen so far, and an
// older one only once and only while it is among the 128 below the newest
// (video lanes and datagrams, which may arrive out of order or not at all).
// `check` never changes the guard: a message is only recorded with `accept`
// after it has been authenticated.
#pragma once

#include <cstdint>
#include <variant>

namespace quillet::link::crypto {

class ReplayGuard {
 public:
  struct Strict {
    std::uint64_t expected = 0;
  };
  struct Window {
    static constexpr unsigned kSize = 128;
    // Bit i is set when counter `next - 1 - i` has been accepted.
    unsigned __int128 bitmap = 0;
    // One more than the highest counter accepted (0 at the start).
    std::uint64_t next = 0;
  };

  // A strict guard; `expected` other than 0 only to resume a known position.
  [[nodiscard]] static ReplayGuard strict(std::uint64_t expected = 0) { return ReplayGuard(Strict{expected}); }
  [[nodiscard]] static ReplayGuard window() { return ReplayGuard(Window{}); }

  // True when counter c may be accepted.
  [[nodiscard]] bool check(std::uint64_t c) const;
  // Records c as accepted; call only after check(c) and authentication.
  void accept(std::uint64_t c);

  [[nodiscard]] const std::variant<Strict, Window>& state() const { return state_; }

 private:
  explicit ReplayGuard(std::variant<Strict, Window> s) : state_(s) {}
  std::variant<Strict, Window> state_;
};

}  // namespace quillet::link::crypto
