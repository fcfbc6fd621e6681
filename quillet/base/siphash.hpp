// SipHash on OpenSSL's MAC with a zero key, for hashes that tell one
// content from another inside the process, where no secret key is needed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "quillet/base/bytes.hpp"

namespace quillet::base {

// SipHash over pieces fed one after the other, with a zero key.
class SipHasher {
 public:
  explicit SipHasher(unsigned c_rounds = 1, unsigned d_rounds = 3);
  ~SipHasher();
  SipHasher(const SipHasher&) = delete;
  SipHasher& operator=(const SipHasher&) = delete;

  void update(ByteView bytes);
  void update(std::string_view bytes);
  // The 64-bit value, little-endian as the output's bytes.
  [[nodiscard]] std::uint64_t finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace quillet::base
