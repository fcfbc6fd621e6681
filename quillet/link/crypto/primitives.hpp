// Thin wrappers over libcrypto for the primitives the session cryptography
// is built from. Each one either succeeds or reports why; key material stays
// in wiping types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quillet/base/error.hpp"
#include "quillet/base/secret.hpp"

namespace quillet::link::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;

using Key32 = base::SecretArray<kKeySize>;
using PublicKey = std::array<std::uint8_t, kKeySize>;

// Bytes of an ASCII label.
[[nodiscard]] inline std::span<const std::uint8_t> label_bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// HKDF-SHA256 (RFC 5869) with a 32-byte output. Asking for 32 bytes always
// works; a library failure here means the process is broken and it stops.
[[nodiscard]] Key32 hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                std::span<const std::uint8_t> info);
// The same with any output length up to 255 * 32 bytes.
void hkdf_sha256_into(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                      std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// Fills with bytes from the operating system's secure generator (stops the
// process if none can be had: no key may ever come from a weaker source).
void secure_random(std::span<std::uint8_t> out);

}  // namespace quillet::link::crypto
