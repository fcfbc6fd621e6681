// The text form of a relay certificate's SHA-256 fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/base/error.hpp"

namespace quillet::config {

using Fingerprint = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits in either case, with colons and white space allowed
// between them. Nothing when the text holds no digit at all.
[[nodiscard]] base::Result<std::optional<Fingerprint>> parse_server_fingerprint(std::string_view text);
// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string fingerprint_hex(const Fingerprint& fp);

}  // namespace quillet::config
