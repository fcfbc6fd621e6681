// Noise handshakes Noise_IK, Noise_XX and Noise_XXpsk3 over
// 25519 / ChaChaPoly / BLAKE2s, both roles.
//
// The handshake is a state machine driven by the caller: `write_message` and
// `read_message` alternate in the order of the pattern. After the last message
// `finished()` is true and the peer's static key, the handshake hash and the
// two keys of Split() can be taken. A message that fails to read leaves the
// handshake failed for good; a retry is a new handshake.
//
// Every private key, the chaining key and the handshake's cipher key live in
// wiping types and are wiped when the handshake is destroyed, whether it
// finished or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/base/error.hpp"
#include "quillet/link/crypto/primitives.hpp"

namespace quillet::link::crypto {

using base::Result;

enum class NoisePattern : std::uint8_t { IK, XX, XXpsk3 };

struct NoiseParams {
  NoisePattern pattern;
  std::string_view protocol_name;  // for example "Noise_IK_25519_ChaChaPoly_BLAKE2s"
};

// The Noise parameters of a handshake pattern number (0 Known, 1 First,
// 2 Pairing); any other number is "unsupported handshake pattern Unknown(n)".
[[nodiscard]] Result<NoiseParams> noise_params(std::uint32_t handshake_pattern);

// Handshake messages and their payloads pass through buffers of this size.
inline constexpr std::size_t kHandshakeBufferSize = 16384;
// A zero-filled buffer of kHandshakeBufferSize bytes.
[[nodiscard]] std::vector<std::uint8_t> alloc_handshake_buffer();

// The X25519 public key of a private key.
[[nodiscard]] Result<PublicKey> x25519_public_key(const Key32& private_key);

struct NoiseConfig {
  NoiseParams params;
  bool initiator = false;
  std::vector<std::uint8_t> prologue;
  Key32 local_static;
  // The public half of `local_static`, when the caller keeps it: saves one
  // scalar multiplication per handshake. It must belong to `local_static`
  // (a wrong one only makes the peer fail the handshake).
  std::optional<PublicKey> local_static_public;
  // Required by the IK initiator (the responder's key it already knows).
  std::optional<PublicKey> remote_static;
  // The pre-shared key of XXpsk3; may also be given later with `set_psk`.
  std::optional<Key32> psk;
  // Only for reproducible test vectors: the ephemeral key to use instead of a
  // fresh random one.
  std::optional<Key32> fixed_ephemeral;
};

class NoiseHandshake {
 public:
  [[nodiscard]] static Result<NoiseHandshake> create(NoiseConfig config);

  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
  ~NoiseHandshake();

  // Installs the pre-shared key; it must be in place before the message that
  // carries the psk token.
  void set_psk(const Key32& psk);

  // Writes the next message with `payload` into `out`; returns its length.
  [[nodiscard]] Result<std::size_t> write_message(std::span<const std::uint8_t> payload,
                                                  std::span<std::uint8_t> out);
  // Reads the next message, putting its payload into `payload_out`; returns
  // the payload length.
  [[nodiscard]] Result<std::size_t> read_message(std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> payload_out);

  [[nodiscard]] bool is_initiator() const;
  // True when the next step is a write.
  [[nodiscard]] bool is_my_turn() const;
  [[nodiscard]] bool finished() const;
  [[nodiscard]] bool failed() const;

  // The peer's static key, once learnt (or given, for the IK initiator).
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> remote_static() const;
  // The handshake hash h (meaningful once finished).
  [[nodiscard]] std::span<const std::uint8_t> handshake_hash() const;
  // The two keys of Split(): initiator-to-responder, then responder-to-initiator.
  [[nodiscard]] Result<std::pair<Key32, Key32>> split() const;

 private:
  struct State;
  explicit NoiseHandshake(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillet::link::crypto
