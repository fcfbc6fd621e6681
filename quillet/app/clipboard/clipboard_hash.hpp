// The change hash that tells one clipboard content from another: SipHash
// with a zero key, 1 compression and 3 finalisation rounds. It is only ever
// compared within one process, never stored or sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/siphash.hpp"

namespace quillet::clipboard {

using base::SipHasher;

// Over the text's bytes and one 0xFF; never 0.
[[nodiscard]] std::uint64_t hash_clipboard_text(std::string_view text);
// Over "files", 0xFF, the count as u64 little-endian, then each path as its
// length (u64 little-endian) and bytes; never 0.
[[nodiscard]] std::uint64_t hash_copied_paths(const std::vector<std::string>& paths);

}  // namespace quillet::clipboard
