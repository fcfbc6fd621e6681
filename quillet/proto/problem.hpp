// Problem: why something about a connection or a session went wrong, in the
// one vocabulary every subsystem and the console share. 24 kinds in a fixed
// order; five carry fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillet/base/error.hpp"

namespace quillet::proto {

enum class HandshakePattern : std::uint32_t;
enum class HandshakeRefusal : std::uint32_t;

struct Problem {
  enum class Kind : std::uint8_t {
    ServerUnreachable,  // detail
    CertMismatch,
    Incompatible,  // server, client
    ServerLost,    // detail
    NotConnected,
    InvalidCode,
    CodeNotFound,
    RateLimited,
    HostBusy,
    ServerTimeout,
    HostOffline,
    HostKeyChanged,
    PairingRequired,
    PairingFailed,
    PairingUnavailable,
    PeerIncompatible,  // peer, ours
    HostEnded,
    HostUnresponsive,
    Kicked,
    CodeChanged,
    SessionEnded,
    NoSession,
    NoClipboardText,
    Failed,  // detail
  };
  static constexpr std::size_t kKindCount = 24;

  Kind kind = Kind::Failed;
  std::string detail;        // ServerUnreachable, ServerLost, Failed
  std::uint16_t first = 0;   // Incompatible: server; PeerIncompatible: peer
  std::uint16_t second = 0;  // Incompatible: client; PeerIncompatible: ours

  // A kind without fields.
  [[nodiscard]] static Problem of(Kind kind);
  [[nodiscard]] static Problem server_unreachable(std::string detail);
  [[nodiscard]] static Problem incompatible(std::uint16_t server, std::uint16_t client);
  [[nodiscard]] static Problem server_lost(std::string detail);
  [[nodiscard]] static Problem peer_incompatible(std::uint16_t peer, std::uint16_t ours);
  [[nodiscard]] static Problem failed(std::string detail);

  [[nodiscard]] std::uint16_t server() const { return first; }
  [[nodiscard]] std::uint16_t client() const { return second; }
  [[nodiscard]] std::uint16_t peer() const { return first; }
  [[nodiscard]] std::uint16_t ours() const { return second; }
  [[nodiscard]] bool has_detail() const;

  // The English display text: the message wherever a Problem is written as text.
  [[nodiscard]] std::string text() const;
  // The variant name, with its fields in braces for kinds that have them; for logs.
  [[nodiscard]] std::string debug_text() const;
  // {"kind":"incompatible","server":7,"client":5}, compact, "kind" first.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  [[nodiscard]] std::string to_json_text() const;
  // Reads exactly that form; none for anything else.
  [[nodiscard]] static std::optional<Problem> from_json(const nlohmann::json& j);

  // The error carrying this Problem; its message is the display text.
  [[nodiscard]] base::Error to_error() const;
  // The Problem an error carries, or Failed with the error's whole chain.
  [[nodiscard]] static Problem from_error(const base::Error& e);
  // The controller's reading of a host's refusal of the handshake.
  [[nodiscard]] static Problem from_handshake_refusal(HandshakeRefusal code,
                                                      HandshakePattern pattern);

  // Kinds equal and, for kinds with fields, the fields equal.
  friend bool operator==(const Problem& a, const Problem& b);
};

[[nodiscard]] std::string_view kind_json_name(Problem::Kind kind);
[[nodiscard]] std::string_view kind_debug_name(Problem::Kind kind);

}  // namespace quillet::proto

template <>
struct fmt::formatter<quillet::proto::Problem> : fmt::formatter<std::string_view> {
  auto format(const quillet::proto::Problem& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.text(), ctx);
  }
};
