// MD5, which the content servers publish as ETags and in file lists.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace sorvel::base {

using Md5Value = std::array<std::uint8_t, 16>;

// A running digest, fed in pieces.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;

  void Update(std::span<const std::uint8_t> data);
  void Update(std::string_view data);
  // The digest of everything fed so far; the state starts again afterwards.
  [[nodiscard]] Md5Value Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] Md5Value Md5Digest(std::span<const std::uint8_t> data);
[[nodiscard]] Md5Value Md5Digest(std::string_view data);
// 32 lower-case hexadecimal digits.
[[nodiscard]] std::string Md5Hex(const Md5Value& digest);

}  // namespace sorvel::base
