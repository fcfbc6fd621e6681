// The messages between a peer and the relay server on the control stream,
// and the CBOR form of IP and socket addresses that session messages share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillet/base/secret.hpp"
#include "quillet/proto/schema.hpp"
#include "quillet/proto/schema_text.hpp"

namespace quillet::proto {

inline constexpr std::uint16_t PROTOCOL_VERSION = 10;
// The largest body of a frame on the relay control stream.
inline constexpr std::uint64_t kServerFrameLimit = 65536;

// Who is speaking in a hello (u32 on the wire; other numbers are kept).
enum class PeerRole : std::uint32_t { Host = 0, Controller = 1 };

// A 16-byte secret of the relay protocol: the host's secret, a reconnect token.
using RelaySecret = base::SecretArray<16>;

// ---- addresses ----

// An IP address: the value stands directly as the enum's second element.
struct IpAddr {
  struct V4 {
    std::array<std::uint8_t, 4> octets;
    friend bool operator==(const V4&, const V4&) = default;
  };
  struct V6 {
    std::array<std::uint8_t, 16> octets;
    friend bool operator==(const V6&, const V6&) = default;
  };
  std::variant<V4, V6> value;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddrV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddrV4&, const SocketAddrV4&) = default;
};
// Carries neither flow information nor scope.
struct SocketAddrV6 {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddrV6&, const SocketAddrV6&) = default;
};
struct SocketAddr {
  std::variant<SocketAddrV4, SocketAddrV6> value;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "10.0.0.1", "::1"; "10.0.0.1:443", "[::1]:443".
[[nodiscard]] std::string ip_text(const IpAddr& ip);
[[nodiscard]] std::string socket_addr_text(const SocketAddr& addr);

// ---- hellos ----

struct PeerHello {
  std::uint16_t version = PROTOCOL_VERSION;
  PeerRole role = PeerRole::Host;
  std::string name;
  std::string os;
};

struct ServerHello {
  std::uint16_t version = 0;
  std::optional<std::uint64_t> extra;
  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

// ---- requests ----

struct Credentials {
  std::uint32_t code = 0;
  RelaySecret secret;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Peer to server. Variant numbers start at 1.
struct ServerRequest {
  struct Register {
    std::optional<Credentials> credentials;
    bool persistent;
    bool rekey;
  };
  struct Connect {
    std::uint32_t req_id;
    std::uint32_t code;
    std::optional<RelaySecret> resume;
    Bytes init;
  };
  // Gives up the host's control code; a host asking for a new code sends it.
  struct Reserved {};
  struct Rekey {
    RelaySecret secret;
  };
  std::variant<Register, Connect, Reserved, Rekey> value;

  // Appends one request frame to `buf`.
  void encode_frame(Bytes& buf) const;
};

// ---- server messages ----

struct Peer {
  std::string name;
  IpAddr ip;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct SessionGrant {
  std::uint64_t session_id = 0;
  std::string host_name;
  std::string host_os;
  RelaySecret resume;
  SocketAddr observed;
  friend bool operator==(const SessionGrant&, const SessionGrant&) = default;
};

// Why the relay granted no session: the `reason` of a `ConnectResult`.
enum class RelayRefusal : std::uint32_t {
  UnknownCode = 0,
  RateLimited = 1,
  HostBusy = 2,
  HostOffline = 3,
  Kicked = 4,
};

// Server to peer. Variant numbers 1 to 5; others are skipped by the reader.
struct ServerMsg {
  struct Registered {
    std::uint32_t code;
    RelaySecret secret;
    // True when the relay keeps the code only while this host is connected
    // (it may be another at the next connection); absent from a relay that
    // keeps every code, and skipped by a reader that knows two fields.
    std::optional<bool> session_only;
  };
  struct ConnectResult {
    std::uint32_t req_id;
    std::optional<SessionGrant> grant;
    // Why there is no grant (a `RelayRefusal`, or a number from a newer
    // server); the controller turns it into a Problem.
    std::optional<std::uint32_t> reason;
  };
  struct Incoming {
    std::uint64_t session_id;
    Peer peer;
    SocketAddr observed;
    Bytes init;
  };
  struct HostOnline {
    std::uint32_t code;
  };
  struct Rekeyed {
    RelaySecret secret;
  };
  std::variant<Registered, ConnectResult, Incoming, HostOnline, Rekeyed> value;
};

// The peer's hello frame, to which the host appends its Register frame.
void encode_peer_hello_frame(Bytes& buf, const PeerHello& hello);

// ---- descriptions ----

template <>
struct OpenEnum<PeerRole> {
  static constexpr std::array<std::pair<PeerRole, std::string_view>, 2> names{
      {{PeerRole::Host, "Host"}, {PeerRole::Controller, "Controller"}}};
};

template <>
struct Record<IpAddr::V4> {
  static constexpr std::string_view name = "IpAddr::V4";
  static constexpr bool direct = true;
  static constexpr auto fields = std::tuple{req("_0", &IpAddr::V4::octets)};
};
template <>
struct Record<IpAddr::V6> {
  static constexpr std::string_view name = "IpAddr::V6";
  static constexpr bool direct = true;
  static constexpr auto fields = std::tuple{req("_0", &IpAddr::V6::octets)};
};
template <>
struct Enum<IpAddr> {
  static constexpr std::string_view name = "IpAddr";
  static constexpr std::array<std::uint32_t, 2> numbers{0, 1};
};
template <>
struct TextForm<IpAddr> {
  static void append(std::string& out, const IpAddr& v) { out += ip_text(v); }
};

template <>
struct Record<SocketAddrV4> {
  static constexpr std::string_view name = "SocketAddrV4";
  static constexpr auto fields =
      std::tuple{req("ip", &SocketAddrV4::ip), req("port", &SocketAddrV4::port)};
};
template <>
struct Record<SocketAddrV6> {
  static constexpr std::string_view name = "SocketAddrV6";
  static constexpr auto fields =
      std::tuple{req("ip", &SocketAddrV6::ip), req("port", &SocketAddrV6::port)};
};
template <>
struct Enum<SocketAddr> {
  static constexpr std::string_view name = "SocketAddr";
  static constexpr std::array<std::uint32_t, 2> numbers{0, 1};
};
template <>
struct TextForm<SocketAddr> {
  static void append(std::string& out, const SocketAddr& v) { out += socket_addr_text(v); }
};

template <>
struct Record<PeerHello> {
  static constexpr std::string_view name = "PeerHello";
  static constexpr auto fields =
      std::tuple{req("version", &PeerHello::version), req("role", &PeerHello::role),
                 req("name", &PeerHello::name), req("os", &PeerHello::os)};
};
template <>
struct Record<ServerHello> {
  static constexpr std::string_view name = "ServerHello";
  static constexpr auto fields =
      std::tuple{req("version", &ServerHello::version), opt("extra", &ServerHello::extra)};
};
template <>
struct Record<Credentials> {
  static constexpr std::string_view name = "Credentials";
  static constexpr auto fields =
      std::tuple{req("code", &Credentials::code), req("secret", &Credentials::secret)};
};
template <>
struct Record<ServerRequest::Register> {
  static constexpr std::string_view name = "ServerRequest::Register";
  static constexpr auto fields =
      std::tuple{opt("credentials", &ServerRequest::Register::credentials).redacted(),
                 req("persistent", &ServerRequest::Register::persistent),
                 req("rekey", &ServerRequest::Register::rekey)};
};
template <>
struct Record<ServerRequest::Connect> {
  static constexpr std::string_view name = "ServerRequest::Connect";
  static constexpr auto fields = std::tuple{
      req("req_id", &ServerRequest::Connect::req_id), req("code", &ServerRequest::Connect::code),
      opt("resume", &ServerRequest::Connect::resume), req("init", &ServerRequest::Connect::init)};
};
template <>
struct Record<ServerRequest::Reserved> {
  static constexpr std::string_view name = "ServerRequest::Reserved";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<ServerRequest::Rekey> {
  static constexpr std::string_view name = "ServerRequest::Rekey";
  static constexpr auto fields = std::tuple{req("secret", &ServerRequest::Rekey::secret)};
};
template <>
struct Enum<ServerRequest> {
  static constexpr std::string_view name = "ServerRequest";
  static constexpr std::array<std::uint32_t, 4> numbers{1, 2, 3, 4};
};

template <>
struct Record<Peer> {
  static constexpr std::string_view name = "Peer";
  static constexpr auto fields = std::tuple{req("name", &Peer::name), req("ip", &Peer::ip)};
};
template <>
struct Record<SessionGrant> {
  static constexpr std::string_view name = "SessionGrant";
  static constexpr auto fields = std::tuple{
      req("session_id", &SessionGrant::session_id), req("host_name", &SessionGrant::host_name),
      req("host_os", &SessionGrant::host_os), req("resume", &SessionGrant::resume),
      req("observed", &SessionGrant::observed)};
};
template <>
struct Record<ServerMsg::Registered> {
  static constexpr std::string_view name = "ServerMsg::Registered";
  static constexpr auto fields = std::tuple{req("code", &ServerMsg::Registered::code),
                                            req("secret", &ServerMsg::Registered::secret),
                                            opt("session_only", &ServerMsg::Registered::session_only)};
};
template <>
struct Record<ServerMsg::ConnectResult> {
  static constexpr std::string_view name = "ServerMsg::ConnectResult";
  static constexpr auto fields = std::tuple{req("req_id", &ServerMsg::ConnectResult::req_id),
                                            opt("grant", &ServerMsg::ConnectResult::grant),
                                            opt("reason", &ServerMsg::ConnectResult::reason)};
};
template <>
struct Record<ServerMsg::Incoming> {
  static constexpr std::string_view name = "ServerMsg::Incoming";
  static constexpr auto fields = std::tuple{
      req("session_id", &ServerMsg::Incoming::session_id), req("peer", &ServerMsg::Incoming::peer),
      req("observed", &ServerMsg::Incoming::observed), req("init", &ServerMsg::Incoming::init)};
};
template <>
struct Record<ServerMsg::HostOnline> {
  static constexpr std::string_view name = "ServerMsg::HostOnline";
  static constexpr auto fields = std::tuple{req("code", &ServerMsg::HostOnline::code)};
};
template <>
struct Record<ServerMsg::Rekeyed> {
  static constexpr std::string_view name = "ServerMsg::Rekeyed";
  static constexpr auto fields = std::tuple{req("secret", &ServerMsg::Rekeyed::secret)};
};
template <>
struct Enum<ServerMsg> {
  static constexpr std::string_view name = "ServerMsg";
  static constexpr std::array<std::uint32_t, 5> numbers{1, 2, 3, 4, 5};
};

// Decodes one frame body from the server: a message, a skip (a message of a
// newer server) or the error.
[[nodiscard]] Decoded<Received<ServerMsg>> decode_server_msg(ByteView body);

// Generated once, in relay_msg.cpp.
QUILLET_PROTO_EXTERN_CODEC(IpAddr)
QUILLET_PROTO_EXTERN_CODEC(SocketAddrV4)
QUILLET_PROTO_EXTERN_CODEC(SocketAddrV6)
QUILLET_PROTO_EXTERN_CODEC(SocketAddr)
QUILLET_PROTO_EXTERN_CODEC(PeerHello)
QUILLET_PROTO_EXTERN_CODEC(ServerHello)
QUILLET_PROTO_EXTERN_CODEC(Credentials)
QUILLET_PROTO_EXTERN_CODEC(ServerRequest)
QUILLET_PROTO_EXTERN_CODEC(Peer)
QUILLET_PROTO_EXTERN_CODEC(SessionGrant)
QUILLET_PROTO_EXTERN_CODEC(ServerMsg)

}  // namespace quillet::proto
