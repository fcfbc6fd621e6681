/*
 * Writes addresses as text, puts the peer's hello and requests into frames, decodes server
 * messages, and generates the codecs of the relay types. Both frame writers append, so a hello and
 * a request can share one buffer.
 */
#include "quillet/proto/relay_msg.hpp"

#include <arpa/inet.h>

#include "quillet/proto/frame.hpp"

namespace quillet::proto {
namespace {

std::string v4_text(const std::array<std::uint8_t, 4>& o) {
  return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

std::string v6_text(const std::array<std::uint8_t, 16>& o) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, o.data(), buf, sizeof buf) == nullptr) return "?";
  return buf;
}

}  // namespace

std::string ip_text(const IpAddr& ip) {
  if (const auto* v4 = std::get_if<IpAddr::V4>(&ip.value)) return v4_text(v4->octets);
  return v6_text(std::get<IpAddr::V6>(ip.value).octets);
}

std::string socket_addr_text(const SocketAddr& addr) {
  if (const auto* v4 = std::get_if<SocketAddrV4>(&addr.value))
    return fmt::format("{}:{}", v4_text(v4->ip), v4->port);
  const auto& v6 = std::get<SocketAddrV6>(addr.value);
  // The brackets keep the port's colon apart from those of the address.
  return fmt::format("[{}]:{}", v6_text(v6.ip), v6.port);
}

void ServerRequest::encode_frame(Bytes& buf) const {
  // Reserves only for a buffer that has no storage yet; one that already holds a hello is appended
  // to as it is.
  if (buf.capacity() == 0) buf.reserve(kRequestBufferSize);
  // Qualified, because the member of the same name hides the free function.
  proto::encode_frame(buf, *this);
}

void encode_peer_hello_frame(Bytes& buf, const PeerHello& hello) {
  if (buf.capacity() == 0) buf.reserve(kRequestBufferSize);
  encode_frame(buf, hello);
}

Decoded<Received<ServerMsg>> decode_server_msg(ByteView body) {
  return decode_message<ServerMsg>(body);
}

// Each type the header declares extern needs its line here, or its users may not link.
QUILLET_PROTO_CODEC_INSTANCE(IpAddr)
QUILLET_PROTO_CODEC_INSTANCE(SocketAddrV4)
QUILLET_PROTO_CODEC_INSTANCE(SocketAddrV6)
QUILLET_PROTO_CODEC_INSTANCE(SocketAddr)
QUILLET_PROTO_CODEC_INSTANCE(PeerHello)
QUILLET_PROTO_CODEC_INSTANCE(ServerHello)
QUILLET_PROTO_CODEC_INSTANCE(Credentials)
QUILLET_PROTO_CODEC_INSTANCE(ServerRequest)
QUILLET_PROTO_CODEC_INSTANCE(Peer)
QUILLET_PROTO_CODEC_INSTANCE(SessionGrant)
QUILLET_PROTO_CODEC_INSTANCE(ServerMsg)

}  // namespace quillet::proto
