// The Noise pattern of a session, and the prologue both peers feed into it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "quillet/proto/cbor.hpp"
#include "quillet/proto/schema.hpp"

namespace quillet::proto {

// u32 on the wire; a newer peer's number is kept.
enum class HandshakePattern : std::uint32_t { Known = 0, First = 1, Pairing = 2 };

template <>
struct OpenEnum<HandshakePattern> {
  static constexpr std::array<std::pair<HandshakePattern, std::string_view>, 3> names{{
      {HandshakePattern::Known, "Known"},
      {HandshakePattern::First, "First"},
      {HandshakePattern::Pairing, "Pairing"},
  }};
};

// The fixed 13-byte label at the start of every prologue.
inline constexpr std::string_view kPrologueLabel = "quillet-e2e/1";
static_assert(kPrologueLabel.size() == 13);

// label, pattern number (u32 LE), and when `pairing` is present its length
// (u32 LE) and bytes: 17 or 21 + n bytes.
[[nodiscard]] Bytes e2e_prologue(HandshakePattern pattern, std::optional<ByteView> pairing);

}  // namespace quillet::proto
