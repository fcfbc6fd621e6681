// The change hash that tells one clipboard content from another: SipHash
// with a zero key, 1 compression and 3 finalisation rounds. It is only ever
// compared within one process, never stored or sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/bytes.hpp"

namespace quillet::clipboard {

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

// Over the text's bytes and one 0xFF; never 0.
[[nodiscard]] std::uint64_t hash_clipboard_text(std::string_view text);
// Over "files", 0xFF, the count as u64 little-endian, then each path as its
// length (u64 little-endian) and bytes; never 0.
[[nodiscard]] std::uint64_t hash_copied_paths(const std::vector<std::string>& paths);

}  // namespace quillet::clipboard
