// Randomness as a dependency: secure by default, seeded in tests.
#pragma once

#include <cstdint>
#include <span>

namespace quillet::base {

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  [[nodiscard]] std::uint64_t next_u64();
  // Uniform in [0, bound); bound must be positive.
  [[nodiscard]] std::uint64_t below(std::uint64_t bound);
  // Uniform in [0, 1).
  [[nodiscard]] double unit();
};

// OpenSSL's generator. A failure to draw aborts the process: nothing may go
// on with predictable keys.
[[nodiscard]] Random& secure_random();

// A reproducible sequence for tests and simulations; never for keys.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

}  // namespace quillet::base
