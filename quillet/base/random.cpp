/*
 * Both generators supply only fill; next_u64 draws eight bytes through that virtual call, and
 * below and unit derive their numbers from next_u64.
 */
#include "quillet/base/random.hpp"

#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

namespace quillet::base {
namespace {

class SecureRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
  }
};

}  // namespace

std::uint64_t Random::next_u64() {
  std::uint64_t v;
  std::uint8_t bytes[sizeof v];
  fill(bytes);
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// With bound 10, UINT64_MAX % 10 is 5, so limit is a multiple of 10 and the top six values are
// redrawn.
std::uint64_t Random::below(std::uint64_t bound) {
  // Rejection sampling keeps the result unbiased.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  std::uint64_t v;
  do {
    v = next_u64();
  } while (v >= limit);
  return v % bound;
}

// A double holds 53 bits exactly, so the largest result is 1 - 2^-53.
double Random::unit() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

Random& secure_random() {
  static SecureRandom r;
  return r;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); i += 8) {
    // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // A 10-byte request copies 8 bytes, then 2, dropping the rest of the second word.
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, out.size() - i));
  }
}

}  // namespace quillet::base
