/*
 * Decides which message counters are fresh, by exact match with the next expected one or by a
 * 128-bit history; accept tests nothing itself and relies on a successful check before it.
 */
#include "quillet/link/crypto/replay_guard.hpp"

#include <limits>

namespace quillet::link::crypto {
namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
std::uint64_t saturating_next(std::uint64_t c) { return c == kMax ? kMax : c + 1; }
}  // namespace

bool ReplayGuard::check(std::uint64_t c) const {
  if (const auto* s = std::get_if<Strict>(&state_)) return c == s->expected;
  const auto& w = std::get<Window>(state_);
  if (c >= w.next) return true;
  const std::uint64_t d = w.next - 1 - c;
  if (d >= Window::kSize) return false;
  return ((w.bitmap >> d) & 1) == 0;
}

void ReplayGuard::accept(std::uint64_t c) {
  if (auto* s = std::get_if<Strict>(&state_)) {
    s->expected = saturating_next(c);
    return;
  }
  auto& w = std::get<Window>(state_);
  if (c < w.next) {
    w.bitmap |= static_cast<unsigned __int128>(1) << (w.next - 1 - c);
    return;
  }
  const std::uint64_t shift = c - w.next + 1;
  // A jump of 128 or more drops the whole history, and shifting a 128-bit value that far would be
  // undefined. Bit 0 then stands for c itself.
  w.bitmap = shift >= Window::kSize ? 1 : (w.bitmap << shift) | 1;
  w.next = saturating_next(c);
}

}  // namespace quillet::link::crypto
