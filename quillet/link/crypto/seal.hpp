// Sealed frames and datagrams: AES-256-GCM in place, the counter in clear.
//
// A sealed body is the plaintext encrypted in place, the 16-byte tag, then
// the 8-byte little-endian counter that forms the nonce (four zero bytes,
// then the counter). Additional data is always empty: anything before the
// sealed part (a frame's length prefix, a datagram's clear header) is not
// authenticated and its readers validate it themselves.
//
// Each key seals one direction only, and each counter at most once: a
// `SealState` refuses to go past the last counter rather than wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quillet/base/error.hpp"
#include "quillet/link/crypto/primitives.hpp"
#include "quillet/link/crypto/replay_guard.hpp"
#include "quillet/proto/frame.hpp"

namespace quillet::link::crypto {

// The bytes sealing appends: tag then counter.
inline constexpr std::size_t kSealOverhead = 24;
static_assert(kSealOverhead == proto::kSealRoom);
using proto::kFramePrefixSize;

// An AES-256-GCM key with its expanded schedule kept ready, so that sealing
// a message allocates nothing. Move-only; wiped when destroyed.
class AesGcmKey {
 public:
  AesGcmKey();  // no key: every use fails
  explicit AesGcmKey(const Key32& key);
  AesGcmKey(AesGcmKey&&) noexcept;
  AesGcmKey& operator=(AesGcmKey&&) noexcept;
  ~AesGcmKey();

  [[nodiscard]] bool valid() const { return ctx_ != nullptr; }

  // Encrypts `data` in place under the nonce of `counter`, writing the tag.
  [[nodiscard]] bool seal(std::uint64_t counter, std::span<std::uint8_t> data,
                          std::span<std::uint8_t, kAeadTagSize> tag);
  // Decrypts in place and checks the tag (in constant time); false on a
  // mismatch, with `data` then holding unauthenticated bytes.
  [[nodiscard]] bool open(std::uint64_t counter, std::span<std::uint8_t> data,
                          std::span<const std::uint8_t, kAeadTagSize> tag);

 private:
  struct Ctx;
  bool prepare(bool encrypt, std::uint64_t counter);
  std::unique_ptr<Ctx> ctx_;
};

// One sending direction of a lane, datagram channel or file fetch.
struct SealState {
  AesGcmKey key;
  std::uint64_t counter = 0;  // the counter of the next message
};

// One receiving direction.
struct OpenState {
  AesGcmKey key;
  ReplayGuard guard = ReplayGuard::strict();
};

enum class OpenError : std::uint8_t { Short, Reordered, Authentication };
[[nodiscard]] std::string_view open_error_text(OpenError e);

// An immutable sealed frame, shared by every writer that sends it.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Seals buffer[offset..] in place and appends tag and counter; the bytes
// before `offset` are left alone. Errors: "nonce counter exhausted" (nothing
// changed), "encryption failed" (the counter is spent, the buffer keeps its
// length and the bytes from `offset` are zeroed).
[[nodiscard]] base::Result<void> seal(SealState& state, std::vector<std::uint8_t>& buffer, std::size_t offset);
// Seals a frame (4-byte little-endian length, then the body) and rewrites its
// length. Fails with "not a frame" when shorter than the prefix.
[[nodiscard]] base::Result<void> seal_frame(SealState& state, std::vector<std::uint8_t>& frame);
// Seals an encoded frame (best built with 24 spare bytes of capacity) and
// hands it back as a shareable immutable buffer.
[[nodiscard]] base::Result<SharedBytes> seal_frame_to_bytes(SealState& state, std::vector<std::uint8_t> frame);
// Seals a copy of `plaintext`, with no prefix.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> seal_bytes(SealState& state,
                                                                 std::span<const std::uint8_t> plaintext);

// Checks and decrypts a sealed body in place; the plaintext is the first
// size - 24 bytes of the same buffer. After `Authentication` those bytes are
// zero. A refused body never changes the guard.
[[nodiscard]] std::expected<std::span<std::uint8_t>, OpenError> open(OpenState& state,
                                                                     std::span<std::uint8_t> body);
// Opens a frame body and shortens it to its plaintext; a refusal is an error
// with the OpenError's text, the OpenError itself found with find<OpenError>().
[[nodiscard]] base::Result<void> open_frame(OpenState& state, std::vector<std::uint8_t>& body);

}  // namespace quillet::link::crypto

template <>
struct fmt::formatter<quillet::link::crypto::OpenError> : fmt::formatter<std::string_view> {
  auto format(quillet::link::crypto::OpenError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillet::link::crypto::open_error_text(e), ctx);
  }
};
