// Key material and other secrets: wiped when released, never printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace quillet::base {

// Overwrites memory in a way the optimiser keeps.
void wipe(void* data, std::size_t size);
// Compares two byte ranges in time that depends only on their lengths.
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b);

// A byte string of secret material. Copies are explicit in the type's use
// (copy construction is allowed: both copies wipe themselves).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> from) : bytes_(from.begin(), from.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { clear(); }

  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  [[nodiscard]] std::span<std::uint8_t> span() { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return bytes_; }
  // Wipes and empties.
  void clear();

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return constant_time_equal(a.span(), b.span());
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A fixed-size secret such as a 32-byte key.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> from) {
    std::copy(from.begin(), from.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { wipe(bytes_.data(), N); }

  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return N; }
  [[nodiscard]] std::span<std::uint8_t, N> span() { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const { return bytes_; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return constant_time_equal(a.span(), b.span());
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

inline std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return os << "[redacted]"; }
template <std::size_t N>
std::ostream& operator<<(std::ostream& os, const SecretArray<N>&) {
  return os << "[redacted]";
}

}  // namespace quillet::base

template <>
struct fmt::formatter<quillet::base::SecretBytes> : fmt::formatter<std::string_view> {
  auto format(const quillet::base::SecretBytes&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
template <std::size_t N>
struct fmt::formatter<quillet::base::SecretArray<N>> : fmt::formatter<std::string_view> {
  auto format(const quillet::base::SecretArray<N>&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
